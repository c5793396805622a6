#include "quota_v2/redaction.hpp"

#include <algorithm>
#include <utility>
#include <vector>
#include <variant>

namespace quillmere::quota_v2::redaction {

std::vector<std::string> credential_texts(const model::Credential& credential) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (!text.empty()) out.push_back(text);
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, model::ApiKey>) {
          add(c.api_key);
        } else if constexpr (std::is_same_v<T, model::KimiBrowser>) {
          add(c.access_token);
          add(c.refresh_token);
        } else if constexpr (std::is_same_v<T, model::DeepSeekBrowser>) {
          add(c.user_token);
        } else if constexpr (std::is_same_v<T, model::ZhipuBrowser>) {
          add(c.token);
        } else {
          add(c.cookie);
        }
      },
      credential);
  return out;
}

CredentialMatcher::CredentialMatcher(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  for (const auto& secret : secrets_) {
    const std::string_view text = secret;
    if (text.empty()) continue;
    if (text.size() < kQuotedPart) {
      short_.push_back(text);
      continue;
    }
    for (std::size_t at = 0; at + kQuotedPart <= text.size(); ++at) parts_.insert(text.substr(at, kQuotedPart));
  }
}

bool CredentialMatcher::quoted_in(std::string_view text) const {
  // Any common stretch of kQuotedPart bytes or more holds a common part of exactly that length.
  if (!parts_.empty())
    for (std::size_t at = 0; at + kQuotedPart <= text.size(); ++at)
      if (parts_.contains(text.substr(at, kQuotedPart))) return true;
  for (auto secret : short_)
    if (text.find(secret) != std::string_view::npos) return true;
  return false;
}

namespace {

bool quotes(const nlohmann::json& value, const CredentialMatcher& matcher) {
  return value.is_string() && matcher.quoted_in(value.get_ref<const std::string&>());
}

}  // namespace

std::size_t drop_quoting_texts(nlohmann::json& reply, const CredentialMatcher& matcher) {
  if (matcher.empty()) return 0;
  if (quotes(reply, matcher)) {
    reply = nullptr;
    return 1;
  }
  std::size_t dropped = 0;
  std::vector<nlohmann::json*> work{&reply};
  while (!work.empty()) {
    nlohmann::json* node = work.back();
    work.pop_back();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end();) {
        if (quotes(*it, matcher)) {
          it = node->erase(it);
          ++dropped;
        } else {
          if (it->is_structured()) work.push_back(&*it);
          ++it;
        }
      }
    } else if (node->is_array()) {
      auto& items = node->get_ref<nlohmann::json::array_t&>();
      dropped += std::erase_if(items, [&](const nlohmann::json& item) { return quotes(item, matcher); });
      for (auto& item : items)
        if (item.is_structured()) work.push_back(&item);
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
