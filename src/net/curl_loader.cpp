// libcurl, loaded at the first request instead of at start: with the TLS, LDAP, SSH and Kerberos libraries
// it brings along it is about 3 MiB of pages (and two dozen libraries to load at every start) that a session
// without a network feature never uses. The functions below are the libcurl entry points the program calls,
// as curl.h declares them; each forwards to the library, loaded once by whichever thread asks first. Where
// the library cannot be loaded they fail as libcurl fails a handle it could not make.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kUnavailable = "libcurl could not be loaded";

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
};

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// The library's functions, or null when it (or one of them) is missing. Never unloaded.
const Api* api() {
  static Api table{};
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    loaded = bind(library, "curl_global_init", table.global_init) && bind(library, "curl_easy_init", table.easy_init) &&
             bind(library, "curl_easy_setopt", table.easy_setopt) &&
             bind(library, "curl_easy_perform", table.easy_perform) &&
             bind(library, "curl_easy_cleanup", table.easy_cleanup) && bind(library, "curl_easy_reset", table.easy_reset) &&
             bind(library, "curl_easy_getinfo", table.easy_getinfo) &&
             bind(library, "curl_easy_strerror", table.easy_strerror) &&
             bind(library, "curl_share_init", table.share_init) && bind(library, "curl_share_setopt", table.share_setopt) &&
             bind(library, "curl_share_cleanup", table.share_cleanup) &&
             bind(library, "curl_slist_append", table.slist_append) &&
             bind(library, "curl_slist_free_all", table.slist_free_all) && bind(library, "curl_free", table.free) &&
             bind(library, "curl_url", table.url) && bind(library, "curl_url_cleanup", table.url_cleanup) &&
             bind(library, "curl_url_get", table.url_get) && bind(library, "curl_url_set", table.url_set) &&
             bind(library, "curl_url_strerror", table.url_strerror);
  });
  return loaded ? &table : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* a = api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Api* a = api();
  return a ? a->easy_init() : nullptr;
}

// One argument after the option, of the type the option's number range gives (as libcurl reads it).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a->easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a->easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    rc = a->easy_setopt(curl, option, va_arg(args, Function));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a->easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = a->easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api* a = api();
  return a ? a->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const Api* a = api()) a->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (const Api* a = api()) a->easy_reset(curl);
}

// Every piece of information is answered through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return a->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* a = api();
  return a ? a->easy_strerror(code) : kUnavailable;
}

CURLSH* curl_share_init(void) {
  const Api* a = api();
  return a ? a->share_init() : nullptr;
}

// SHARE and UNSHARE take an int (a curl_lock_data), the two lock functions a function, USERDATA a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a->share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: {
      using Function = void (*)();
      rc = a->share_setopt(share, option, va_arg(args, Function));
      break;
    }
    default:
      rc = a->share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Api* a = api();
  return a ? a->share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Api* a = api();
  return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* a = api()) a->slist_free_all(list);
}

void curl_free(void* p) {
  if (const Api* a = api()) a->free(p);
}

CURLU* curl_url(void) {
  const Api* a = api();
  return a ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const Api* a = api()) a->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api* a = api();
  return a ? a->url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api* a = api();
  return a ? a->url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const Api* a = api();
  return a ? a->url_strerror(code) : kUnavailable;
}

}  // extern "C"
