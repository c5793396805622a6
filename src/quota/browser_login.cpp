#include "quota/browser_login.hpp"

#include <exception>
#include <thread>

#include "net/http_client.hpp"
#include "quota/api_fetch.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota {

namespace {

enum class Member { Kimi, Volcengine, Zhipu, DeepSeek };

constexpr const char* kNoBrowser = "未找到 Chrome 或 Edge 浏览器,请先安装一个";

// Volcengine: the console's cookies.
constexpr const char* kCookieScript = "(() => { try { return document.cookie; } catch (e) { return ''; } })()";

// Kimi: the page's token pair once both are long enough to be real.
constexpr const char* kTokenPairScript = R"JS((() => {
  const none = JSON.stringify({access: '', refresh: ''});
  try {
    const access = localStorage.getItem('access_token') || '';
    const refresh = localStorage.getItem('refresh_token') || '';
    if (access.length >= 64 && refresh.length >= 32) return JSON.stringify({access: access, refresh: refresh});
    return none;
  } catch (e) {
    return none;
  }
})())JS";

// Zhipu: tokens found in local storage and cookies, each tried (as it is, then as a bearer value) against
// the quota endpoint of the page's own origin.
constexpr const char* kCandidateScript = R"JS((async () => {
  try {
    const found = [];
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!/token|auth/i.test(key)) continue;
      const text = localStorage.getItem(key) || '';
      if (text.length >= 32 && !text.startsWith('{') && !text.startsWith('[')) {
        found.push(text.trim());
        continue;
      }
      try {
        const parsed = JSON.parse(text);
        const pick = parsed && (parsed.value || parsed.token || parsed.access_token);
        if (pick) {
          const candidate = String(pick).trim();
          if (candidate.length >= 32) found.push(candidate);
        }
      } catch (e) {}
    }
    for (const piece of document.cookie.split(';')) {
      const part = piece.trim();
      const eq = part.indexOf('=');
      if (eq <= 0) continue;
      const name = part.slice(0, eq);
      const value = part.slice(eq + 1);
      if (/token|auth/i.test(name) && value.length >= 32) found.push(value);
    }
    for (const candidate of [...new Set(found)]) {
      for (const authorization of [candidate, 'Bearer ' + candidate]) {
        try {
          const reply = await fetch('/api/monitor/usage/quota/limit',
                                    {headers: {'Authorization': authorization, 'Accept': 'application/json'}});
          let body = null;
          try { body = JSON.parse(await reply.text()); } catch (e) { body = null; }
          if (body && body.success && body.data) return JSON.stringify({ok: true, token: candidate});
        } catch (e) {}
      }
    }
    return JSON.stringify({ok: false});
  } catch (e) {
    return JSON.stringify({ok: false});
  }
})())JS";

// DeepSeek: the stored user token, checked against the summary endpoint of the page's own origin.
constexpr const char* kUserTokenScript = R"JS((async () => {
  try {
    const raw = localStorage.getItem('userToken');
    if (!raw) return JSON.stringify({ok: false});
    let token = raw;
    try {
      const parsed = JSON.parse(raw);
      if (parsed && typeof parsed.value === 'string') token = parsed.value;
    } catch (e) {}
    token = token.replace(/^bearer\s+/i, '').trim();
    if (token.length < 32) return JSON.stringify({ok: false});
    const reply = await fetch('/api/v0/users/get_user_summary',
                              {headers: {'Authorization': 'Bearer ' + token, 'Accept': 'application/json'}});
    const body = JSON.parse(await reply.text());
    return JSON.stringify({ok: body.code === 0, token: token});
  } catch (e) {
    return JSON.stringify({ok: false});
  }
})())JS";

struct MemberRow {
  Member member;
  std::string label;
  std::string start_page;
  std::string window_size;
  std::string page_host;  // Volcengine: the URL must name it and not "login"
  const char* script;
  bool await_promise;
  std::string waiting;
  std::string success;
  std::string open_failed;  // followed by the client's text
  std::string timed_out;
};

std::string host_of(const std::string& origin) {
  auto url = net::parse_url(origin);
  return url ? url->host : origin;
}

bool is_ip(std::string_view host) {
  return !host.empty() && (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string_view::npos);
}

MemberRow row_of(Member member) {
  const auto hosts = fetch_settings().hosts;
  switch (member) {
    case Member::Kimi: {
      std::string domain = host_of(hosts.kimi_web);
      if (domain.starts_with("www.")) domain.erase(0, 4);
      return {member, "Kimi", hosts.kimi_web + "/", "900,700", "", kTokenPairScript, false,
              "Kimi:请在浏览器窗口中完成登录(含验证码),成功后自动关闭...", "Kimi:✓ 已获取登录凭证",
              "打开 " + domain + " 失败: ", "Kimi:等待登录超时(3 分钟),未检测到 " + domain + " 登录态"};
    }
    case Member::Volcengine:
      return {member, "火山引擎", hosts.volcengine_console + "/ark/region:ark+cn-beijing/model", "1000,800",
              host_of(hosts.volcengine_console), kCookieScript, false,
              "火山引擎:请在浏览器窗口中完成登录(最长等 3 分钟)...", "火山引擎:✓ 已获取登录凭证",
              "打开火山控制台失败: ", "火山引擎:等待登录超时(3 分钟),未检测到控制台登录态"};
    case Member::Zhipu: {
      std::string site = host_of(hosts.zhipu_open_platform);
      if (!is_ip(site) && site.find('.') != site.rfind('.')) site.erase(0, site.find('.') + 1);
      return {member, "智谱", hosts.zhipu_open_platform + "/", "1000,800", "", kCandidateScript, true,
              "智谱:请在浏览器窗口中完成登录(最长等 3 分钟)...", "智谱:✓ 登录成功,凭证已验证",
              "打开 " + site + " 失败: ", "智谱:等待登录超时(3 分钟),未找到可用凭证(登录后需停留在控制台页面)"};
    }
    case Member::DeepSeek:
      return {member, "DeepSeek", hosts.deepseek_platform + "/usage", "1000,800", "", kUserTokenScript, true,
              "DeepSeek:请在浏览器窗口中完成登录(最长等 3 分钟)...", "DeepSeek:✓ 登录成功,凭证已验证",
              "打开 " + host_of(hosts.deepseek_platform) + " 失败: ",
              "DeepSeek:等待登录超时(3 分钟),未检测到有效登录态"};
  }
  return {};
}

bool non_empty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The member's success test on one script value; the secret as JSON on success.
std::optional<nlohmann::json> accepted(const MemberRow& row, const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (row.member == Member::Volcengine) {
    if (text.find("csrfToken") == std::string::npos) return std::nullopt;
    return value;
  }
  auto parsed = util::strict_json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (row.member == Member::Kimi) {
    if (non_empty_text(*parsed, "access") && non_empty_text(*parsed, "refresh")) return *parsed;
    return std::nullopt;
  }
  const auto ok = parsed->find("ok");
  if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>() && non_empty_text(*parsed, "token")) return *parsed;
  return std::nullopt;
}

Result<nlohmann::json> watch(const MemberRow& row, const ProgressSink& progress, const std::filesystem::path& executable,
                             const std::filesystem::path& profile, const LoginTiming& timing) {
  progress(row.label + ":启动浏览器...");
  auto browser = devtools::Browser::launch(browser::launch_options(executable, profile, row.window_size));
  if (!browser) return fail("启动浏览器失败: " + browser.error());
  // From here the browser is ended when `browser` goes, whatever the outcome.
  auto tab = devtools::Tab::open(**browser, "about:blank");
  if (!tab) return fail("新建标签页失败: " + tab.error());
  if (auto opened = tab->navigate(row.start_page); !opened) return fail(row.open_failed + opened.error());
  (void)tab->wait_for_navigation(timing.navigation_wait);
  progress(row.waiting);
  for (int poll = 0; poll < timing.polls; ++poll) {
    std::this_thread::sleep_for(timing.interval);  // monotonic; resumes after a signal
    if (!row.page_host.empty()) {
      auto url = tab->current_url();
      if (!url || url->find(row.page_host) == std::string::npos || url->find("login") != std::string::npos) continue;
    }
    auto value = tab->evaluate(row.script, row.await_promise);
    if (!value) continue;
    if (auto secret = accepted(row, *value)) {
      progress(row.success);
      return std::move(*secret);
    }
  }
  return fail(row.timed_out);
}

Result<nlohmann::json> login(Member member, const ProgressSink& progress, std::string_view profile_name,
                             const LoginTiming& timing) {
  const MemberRow row = row_of(member);
  progress(row.label + ":查找浏览器...");
  auto executable = browser::find_chrome_or_edge();
  if (!executable) return fail(kNoBrowser);
  progress(row.label + ":已找到浏览器");
  const auto profile = browser::profile_dir(profile_name);
  browser::create_profile_dir(profile);
  browser::remove_profile_locks(profile);
  try {
    return watch(row, progress, *executable, profile, timing);
  } catch (const std::exception& e) {
    return fail(std::string("登录任务执行失败: ") + e.what());
  }
}

Result<std::string> text_member(const Result<nlohmann::json>& secret, const char* key) {
  if (!secret) return std::unexpected(secret.error());
  if (key == nullptr) return secret->get<std::string>();
  return (*secret)[key].get<std::string>();
}

Result<kimi::Tokens> tokens_of(const Result<nlohmann::json>& secret) {
  if (!secret) return std::unexpected(secret.error());
  return kimi::Tokens{(*secret)["access"].get<std::string>(), (*secret)["refresh"].get<std::string>()};
}

}  // namespace

namespace kimi {
Result<Tokens> browser_login(const ProgressSink& progress, std::string_view profile_name, const LoginTiming& timing) {
  return tokens_of(login(Member::Kimi, progress, profile_name, timing));
}
Result<Tokens> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                  const std::filesystem::path& profile, const LoginTiming& timing) {
  return tokens_of(watch(row_of(Member::Kimi), progress, executable, profile, timing));
}
}  // namespace kimi

namespace volcengine {
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name, const LoginTiming& timing) {
  return text_member(login(Member::Volcengine, progress, profile_name, timing), nullptr);
}
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing) {
  return text_member(watch(row_of(Member::Volcengine), progress, executable, profile, timing), nullptr);
}
}  // namespace volcengine

namespace zhipu {
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name, const LoginTiming& timing) {
  return text_member(login(Member::Zhipu, progress, profile_name, timing), "token");
}
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing) {
  return text_member(watch(row_of(Member::Zhipu), progress, executable, profile, timing), "token");
}
}  // namespace zhipu

namespace deepseek {
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name, const LoginTiming& timing) {
  return text_member(login(Member::DeepSeek, progress, profile_name, timing), "token");
}
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing) {
  return text_member(watch(row_of(Member::DeepSeek), progress, executable, profile, timing), "token");
}
}  // namespace deepseek

}  // namespace quillmere::quota
