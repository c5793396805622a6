// The web contexts of the windows: one for our own content, one per session directory for remote pages
// (without the app's schemes).
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <system_error>
#include <utility>
#include <vector>

#include "framework/contained_dir.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/origins.hpp"
#include "framework/paths.hpp"

namespace quillmere::framework::gtk {

namespace {

// Private browsing data: profiles and cookies are the user's alone.
Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create the directory {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return {};
}

void serve_scheme(WebKitWebContext* context, const std::string& scheme, GtkBackend& backend) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_scheme_request, &backend, nullptr);
  // ES-module scripts with `crossorigin` load only from a CORS-enabled scheme; secure keeps the pages
  // in a secure context.
  if (scheme == origins::kAppScheme || scheme == origins::kPatchScheme) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

// Earlier builds kept the cookie jar as "cookies.sqlite" and the engine's caches in the cache directory,
// where the page's file access could reach them. The jar moves once to the name the deny list covers (a
// user's logins survive); the old caches are only caches and go.
void move_engine_data(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& old_cache) {
  std::error_code ec;
  std::filesystem::path jar = data_dir / "cookies";
  std::filesystem::path old_jar = data_dir / "cookies.sqlite";
  if (!std::filesystem::exists(std::filesystem::symlink_status(jar, ec)) &&
      std::filesystem::is_regular_file(std::filesystem::symlink_status(old_jar, ec))) {
    // A hot journal belongs to its database: it moves first, so the jar never appears without it, and
    // goes back when the jar cannot follow.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      std::filesystem::path from = data_dir / (std::string("cookies.sqlite") + side);
      std::filesystem::path to = data_dir / (std::string("cookies") + side);
      std::error_code side_ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(from, side_ec))) {
        std::filesystem::rename(from, to, side_ec);
        if (!side_ec) moved.emplace_back(from, to);
      }
    }
    std::filesystem::rename(old_jar, jar, ec);
    if (ec) {
      g_warning("cannot move the cookie jar to %s: %s", jar.c_str(), ec.message().c_str());
      for (const auto& [from, to] : moved) {
        std::error_code back;
        std::filesystem::rename(to, from, back);
      }
    }
  }
  if (!old_cache || *old_cache == data_dir) return;
  // By name in the opened cache folder; a link there is removed itself, never followed.
  auto cache = ContainedDir::open(*old_cache, {});
  if (!cache) return;
  for (const char* name : {"WebKitCache", "CacheStorage", "hsts-storage.sqlite", "hsts-storage.sqlite-journal",
                           "hsts-storage.sqlite-wal", "hsts-storage.sqlite-shm"})
    (void)cache->remove_tree(name);
}

}  // namespace

WebKitWebContext* WebContexts::make(const std::optional<std::filesystem::path>& data_dir,
                                    const std::optional<std::filesystem::path>& cache_dir, bool serve_schemes) {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (data_dir && cache_dir)
    manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                    "base-cache-directory", cache_dir->c_str(), nullptr));
  else
    manager = adopt(webkit_website_data_manager_new(nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
  if (data_dir) {
    std::filesystem::path cookies = *data_dir / "cookies";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  if (serve_schemes)
    for (const auto& scheme : backend_.schemes()) serve_scheme(context, scheme, backend_);
  return context;
}

WebKitWebContext* WebContexts::app_context() {
  if (app_) return app_.get();
  // The app's pages keep all of the engine's data, caches included, in the app's local data directory,
  // under the names the file facility's deny list covers.
  std::optional<std::filesystem::path> data_dir;
  if (auto data = app_local_data_dir(backend_.identifier()); data && make_private_dir(*data)) {
    data_dir = *data;
    auto cache = app_cache_dir(backend_.identifier());
    move_engine_data(*data, cache ? std::optional(*cache) : std::nullopt);
  }
  app_ = adopt(make(data_dir, data_dir, true));
  return app_.get();
}

Result<WebKitWebContext*> WebContexts::session_context(const std::filesystem::path& directory) {
  std::filesystem::path key = directory.lexically_normal();
  struct stat now {};
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    if (::stat(key.c_str(), &now) == 0 && now.st_dev == it->second.device && now.st_ino == it->second.inode)
      return it->second.context.get();
    // The directory is gone or was made anew: the old context's data went with it. A window that still
    // shows it keeps its own reference until it is destroyed.
    sessions_.erase(it);
  }
  if (auto made = make_private_dir(key); !made) return fail(made.error());
  move_engine_data(key, std::nullopt);
  if (::stat(key.c_str(), &now) != 0)
    return fail(fmt::format("failed to read the directory {}: {}", key.string(), std::strerror(errno)));
  auto context = adopt(make(key, key / "cache", false));
  WebKitWebContext* raw = context.get();
  sessions_.emplace(key, Session{std::move(context), now.st_dev, now.st_ino});
  return raw;
}

void WebContexts::serve_everywhere(const std::string& scheme) {
  if (app_) serve_scheme(app_.get(), scheme, backend_);
}

}  // namespace quillmere::framework::gtk
