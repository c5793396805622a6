#include "quota_v2/redaction.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/unicode_fold.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota_v2::redaction {

namespace {

// A shorter secret is matched only as it is: case-blind, or in Base64, it would turn up in plain texts.
constexpr std::size_t kLongSecret = 8;
// A piece of a key this long tells as much as the key: more than any scheme's fixed prefix ("sk-kimi-").
constexpr std::size_t kPiece = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_base64url(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; }
bool is_base64_symbol(char c) { return is_base64url(c) || c == '+' || c == '/'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// The text with its compatibility forms folded; ASCII is its own fold.
std::string folded(std::string_view text) { return util::is_ascii(text) ? std::string(text) : util::compatibility_fold(text); }

// A JWT: three base64url segments, the first two encoding JSON objects ("eyJ" is `{"`).
bool is_jwt(const std::vector<std::string_view>& segments) {
  if (segments.size() != 3) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i < 2 && !segments[i].starts_with("eyJ")) return false;
    if (!std::all_of(segments[i].begin(), segments[i].end(), is_base64url)) return false;
  }
  return true;
}

void add_token(std::vector<std::string>& out, std::string_view token) {
  if (token.empty()) return;
  const auto segments = util::split(token, '.');
  if (!is_jwt(segments)) {
    out.emplace_back(token);
    return;
  }
  for (std::size_t i = 1; i < 3; ++i)
    if (!segments[i].empty()) out.emplace_back(segments[i]);
}

void add_cookie(std::vector<std::string>& out, std::string_view cookie) {
  const std::string_view text = util::trim_white_space(cookie);
  if (text.find('=') == std::string_view::npos) {
    add_token(out, text);  // not a cookie string: the whole of it is the secret
    return;
  }
  for (std::string_view pair : util::split(text, ';')) {
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = util::trim_white_space(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (secret_looking(value)) add_token(out, value);
  }
}

// The Base64 symbols that `secret` alone decides when it starts `offset` bytes into a longer encoded
// text: the symbols that also carry bits of the bytes around it are left off.
std::string encoded_core(std::string_view secret, std::size_t offset) {
  std::string bytes(offset, '\0');
  bytes.append(secret);
  const std::string encoded = util::base64::encode(bytes);
  const std::size_t from = (offset * 8 + 5) / 6;
  const std::size_t to = (offset + secret.size()) * 8 / 6;
  return encoded.substr(from, to - from);
}

}  // namespace

std::vector<std::string> credential_texts(const quota::model::Credential& credential) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, quota::model::ApiKey>) {
          add_token(out, c.api_key);
        } else if constexpr (std::is_same_v<T, quota::model::KimiBrowser>) {
          add_token(out, c.access_token);
          add_token(out, c.refresh_token);
        } else if constexpr (std::is_same_v<T, quota::model::DeepSeekBrowser>) {
          add_token(out, c.user_token);
        } else if constexpr (std::is_same_v<T, quota::model::ZhipuBrowser>) {
          add_token(out, c.token);
        } else {
          add_cookie(out, c.cookie);
        }
      },
      credential);
  return out;
}

bool secret_looking(std::string_view value) {
  if (value.size() < 8) return false;
  if (!std::any_of(value.begin(), value.end(), is_letter)) return false;  // a number, a time, a list of them
  // Random: a stretch of Base64 symbols ('-' and '_' part words) mixing letters and digits.
  std::size_t run = 0;
  bool run_letter = false, run_digit = false;
  for (char c : value) {
    if (is_letter(c) || is_digit(c) || c == '+' || c == '/' || c == '=') {
      ++run;
      run_letter = run_letter || is_letter(c);
      run_digit = run_digit || is_digit(c);
      if (run >= 8 && run_letter && run_digit) return true;
    } else {
      run = 0;
      run_letter = run_digit = false;
    }
  }
  // Long and varied: a random text that happens to form no such stretch.
  if (value.size() < 24) return false;
  std::string seen;
  for (char c : value)
    if ((is_letter(c) || is_digit(c)) && seen.find(c) == std::string::npos) seen.push_back(c);
  return seen.size() >= 12;
}

CredentialMatcher::CredentialMatcher(std::vector<std::string> secrets) {
  auto add = [](std::vector<std::string>& forms, std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (const auto& secret : secrets) {
    if (secret.size() < kLongSecret) {
      add(exact_, secret);
      continue;
    }
    add(folded_, util::ascii_lower(secret));
    // A fold that leaves less than a long secret (invisible characters gone) would match plain texts.
    if (std::string f = util::ascii_lower(folded(secret)); f.size() >= kLongSecret) add(folded_, std::move(f));
    if (secret.size() > kPiece && !secret.starts_with("eyJ")) add(keys_, util::ascii_lower(secret));
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string core = encoded_core(secret, offset);
      add(cores_, util::ascii_lower(core));
      std::replace(core.begin(), core.end(), '+', '-');
      std::replace(core.begin(), core.end(), '/', '_');
      add(cores_, util::ascii_lower(core));
    }
  }
  // `keys_` is complete: the views stay valid.
  for (const auto& key : keys_)
    for (std::size_t at = 0; at + kPiece <= key.size(); ++at) pieces_.insert(std::string_view(key).substr(at, kPiece));
  shortest_ = pieces_.empty() ? std::string::npos : kPiece;
  for (const auto& form : folded_) shortest_ = std::min(shortest_, form.size());
}

bool CredentialMatcher::in_decoded(std::string_view lowered) const {
  for (const auto& form : folded_)
    if (lowered.find(form) != std::string_view::npos) return true;
  if (!pieces_.empty())
    for (std::size_t at = 0; at + kPiece <= lowered.size(); ++at)
      if (pieces_.contains(lowered.substr(at, kPiece))) return true;
  return false;
}

bool CredentialMatcher::in_plain(std::string_view lowered) const {
  if (in_decoded(lowered)) return true;
  return std::any_of(cores_.begin(), cores_.end(),
                     [&](const std::string& core) { return lowered.find(core) != std::string_view::npos; });
}

bool CredentialMatcher::in_runs(std::string_view text) const {
  auto decoded_quotes = [&](const std::optional<std::string>& bytes) {
    return bytes && bytes->size() >= shortest_ && in_decoded(util::ascii_lower(*bytes));
  };
  // Hex digits are Base64 symbols: each hex run lies inside a Base64 run.
  auto run_quotes = [&](const std::string& symbols) {
    if (symbols.size() * 3 / 4 >= shortest_) {
      std::string standard = symbols;
      std::replace(standard.begin(), standard.end(), '-', '+');
      std::replace(standard.begin(), standard.end(), '_', '/');
      for (std::size_t align = 0; align < 4 && align < standard.size(); ++align) {
        std::string part = standard.substr(align);
        if (part.size() % 4 == 1) part.pop_back();  // a last symbol alone holds no byte
        if (decoded_quotes(util::base64::decode_unfilled(std::move(part)))) return true;
      }
    }
    for (std::size_t at = 0; at < symbols.size();) {
      if (util::hex_value(symbols[at]) < 0) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < symbols.size() && util::hex_value(symbols[end]) >= 0) ++end;
      const std::string_view digits = std::string_view(symbols).substr(at, end - at);
      if (digits.size() / 2 >= shortest_)
        for (std::size_t align = 0; align < 2; ++align)
          if (decoded_quotes(util::hex_decode(digits.substr(align, (digits.size() - align) / 2 * 2)))) return true;
      at = end;
    }
    return false;
  };
  // A run ends at any byte that is neither a symbol nor a line break, and at "=" (the fill ends an encoding).
  std::string symbols;
  for (char c : text) {
    if (is_base64_symbol(c)) {
      symbols.push_back(c);
    } else if (!(is_line_break(c) && !symbols.empty())) {
      if (run_quotes(symbols)) return true;
      symbols.clear();
    }
  }
  return run_quotes(symbols);
}

bool CredentialMatcher::quoted_in(std::string_view text) const {
  for (const auto& secret : exact_)
    if (text.find(secret) != std::string_view::npos) return true;
  if (folded_.empty()) return false;
  // The text as it is, folded, and percent-decoded then folded again (the bytes may spell fullwidth or
  // invisible characters); each writing once.
  std::vector<std::string> writings{std::string(text)};
  if (!util::is_ascii(text)) writings.push_back(util::compatibility_fold(text));
  if (writings.back().find('%') != std::string::npos) {
    std::string decoded = folded(util::percent_decode(writings.back()));
    if (decoded != writings.back()) writings.push_back(std::move(decoded));
  }
  for (const auto& writing : writings)
    if (in_plain(util::ascii_lower(writing)) || in_runs(writing)) return true;
  return false;
}

namespace {

bool quotes(const nlohmann::json& value, const CredentialMatcher& matcher) {
  return value.is_string() && matcher.quoted_in(value.get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string> drop_quoting_texts(nlohmann::json& reply, const CredentialMatcher& matcher) {
  // A key that itself holds a secret is not logged either.
  auto shown = [&](const std::string& key) { return matcher.quoted_in(key) ? std::string("?") : key; };
  std::vector<std::string> dropped;
  if (matcher.empty()) return dropped;
  if (quotes(reply, matcher)) {
    reply = nullptr;
    dropped.emplace_back();
    return dropped;
  }
  std::vector<std::pair<nlohmann::json*, std::string>> work{{&reply, ""}};
  while (!work.empty()) {
    auto [node, key] = std::move(work.back());
    work.pop_back();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end();) {
        if (quotes(*it, matcher)) {
          dropped.push_back(shown(it.key()));
          it = node->erase(it);
        } else {
          if (it->is_structured()) work.emplace_back(&*it, it.key());
          ++it;
        }
      }
    } else if (node->is_array()) {
      auto& items = node->get_ref<nlohmann::json::array_t&>();
      const std::size_t removed = std::erase_if(items, [&](const nlohmann::json& item) { return quotes(item, matcher); });
      dropped.insert(dropped.end(), removed, shown(key) + "[]");
      for (auto& item : items)
        if (item.is_structured()) work.emplace_back(&item, key);
    }
  }
  return dropped;
}

std::optional<std::string> first_quoting_value(const nlohmann::json& value, const CredentialMatcher& matcher) {
  if (matcher.empty()) return std::nullopt;
  std::vector<std::pair<std::string_view, const nlohmann::json*>> work{{"", &value}};
  while (!work.empty()) {
    auto [key, node] = work.back();
    work.pop_back();
    if (quotes(*node, matcher)) return std::string(key);
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) work.emplace_back(it.key(), &*it);
    } else if (node->is_array()) {
      for (const auto& child : *node) work.emplace_back("", &child);
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::quota_v2::redaction
