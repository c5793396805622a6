// Mail charsets to UTF-8 through GLib's iconv.
#include "email/charset.hpp"

#include <glib.h>

#include <cerrno>

#include "util/utf8.hpp"

namespace quillmere::email::charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void drop_nul(std::string& text) { std::erase(text, '\0'); }

// Labels that name the GB2312 family; mailers label GBK and GB18030 text with any of them.
bool is_gb_family(std::string_view name) {
  for (std::string_view gb : {"gb2312", "gbk", "gb18030", "cp936", "x-gbk", "euc-cn", "x-euc-cn", "csgb2312",
                              "gb_2312-80", "gb_2312", "chinese", "windows-936", "ms936"})
    if (name == gb) return true;
  return false;
}

bool is_ascii_label(std::string_view name) {
  for (std::string_view a : {"us-ascii", "ascii", "us_ascii", "ansi_x3.4-1968", "iso646-us", "646", "us"})
    if (name == a) return true;
  return false;
}

// Converts with one U+FFFD for each byte iconv cannot read and for a sequence cut off by the end.
std::string iconv_text(std::string_view bytes, GIConv cd, bool& clean) {
  clean = true;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[8192];
  gchar* in = const_cast<gchar*>(bytes.data());
  gsize in_left = bytes.size();
  while (in_left > 0) {
    gchar* o = buffer;
    gsize o_left = sizeof buffer;
    const gsize r = g_iconv(cd, &in, &in_left, &o, &o_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (r != static_cast<gsize>(-1) || error == E2BIG) continue;
    clean = false;
    if (error == EILSEQ) {
      out.append(kReplacement);
      ++in;
      --in_left;
    } else if (error == EINVAL) {  // cut off by the end
      out.append(kReplacement);
      break;
    } else {  // not expected from iconv; keep the rest readable
      out.append(util::utf8::lossy(std::string_view(in, in_left)));
      break;
    }
  }
  for (;;) {  // a stateful charset's closing sequence
    gchar* o = buffer;
    gsize o_left = sizeof buffer;
    const gsize r = g_iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (r == static_cast<gsize>(-1) && errno == E2BIG) continue;
    break;
  }
  return out;
}

std::optional<std::string> convert_with(std::string_view bytes, const std::string& name, bool& clean) {
  clean = true;
  if (name == "UTF-8") {
    clean = util::utf8::valid(bytes);
    std::string out = clean ? std::string(bytes) : util::utf8::lossy(bytes);
    drop_nul(out);
    return out;
  }
  GIConv cd = g_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  std::string out = iconv_text(bytes, cd, clean);
  g_iconv_close(cd);
  if (!util::utf8::valid(out)) out = util::utf8::lossy(out);
  drop_nul(out);
  return out;
}

}  // namespace

std::optional<std::string> canonical(std::string_view label) {
  std::string name;
  for (char c : label.substr(0, label.find('*'))) {
    if (c == ' ' || c == '\t') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only plain names reach iconv: "//IGNORE" or "//TRANSLIT" suffixes would change what it does.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                       c == ':' || c == '+';
    if (!plain) return std::nullopt;
    name += c;
  }
  if (name.empty() || name.size() > 40) return std::nullopt;
  if (is_ascii_label(name)) return "US-ASCII";
  if (name == "utf-8" || name == "utf8") return "UTF-8";
  if (is_gb_family(name)) return "GB18030";
  if (name == "ks_c_5601-1987" || name == "ks_c_5601" || name == "ksc5601") return "CP949";
  if (name == "iso-8859-8-i") return "ISO-8859-8";
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  GIConv cd = g_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  g_iconv_close(cd);
  return name;
}

std::optional<std::string> convert(std::string_view bytes, std::string_view label) {
  auto name = canonical(label);
  if (!name) return std::nullopt;
  if (*name == "US-ASCII") return unlabelled(bytes);
  bool clean = true;
  return convert_with(bytes, *name, clean);
}

std::string unlabelled(std::string_view bytes) {
  bool clean = true;
  if (util::utf8::valid(bytes)) return *convert_with(bytes, "UTF-8", clean);
  if (auto gb = convert_with(bytes, "GB18030", clean); gb && clean) return *gb;
  return *convert_with(bytes, "UTF-8", clean);
}

std::string text(std::string_view bytes, std::optional<std::string_view> label) {
  if (label)
    if (auto converted = convert(bytes, *label)) return *converted;
  return unlabelled(bytes);
}

}  // namespace quillmere::email::charset
