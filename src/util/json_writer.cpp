#include "util/json_writer.hpp"

namespace quillmere::util::strict_json {

namespace {

template <class Json>
void append_any(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: append_string(out, value.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_any(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        append_any(out, value[i]);
      }
      out += ']';
      return;
    }
    default:
      // Numbers, booleans and null hold no text: their own form cannot fail.
      out += value.dump();
  }
}

}  // namespace

void append_string(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const nlohmann::json& value) { append_any(out, value); }
void append_value(std::string& out, const nlohmann::ordered_json& value) { append_any(out, value); }

}  // namespace quillmere::util::strict_json
