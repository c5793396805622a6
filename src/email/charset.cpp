// Mail charsets to UTF-8 through GLib's iconv.
#include "email/charset.hpp"

#include <glib.h>

#include <cerrno>

#include "util/ascii.hpp"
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

// A conversion's text and how well it read: sequences the charset could not read, and whether the
// bytes ended inside a sequence.
struct Reading {
  std::string text;
  std::size_t broken = 0;
  bool cut = false;
  std::size_t failures() const { return broken + (cut ? 1 : 0); }
};

// What a UTF-8 reading of the bytes finds: ill-formed sequences and well-formed multi-byte ones (a GBK
// character is often a well-formed two-byte sequence, seldom part of a longer one).
struct Utf8Scan {
  std::size_t broken = 0;
  bool cut = false;
  std::size_t multibyte = 0;
  std::size_t multibyte_bytes = 0;
  std::size_t long_sequences = 0;  // three bytes or more
};

Utf8Scan scan_utf8(std::string_view bytes) {
  Utf8Scan scan;
  for (std::size_t at = 0; at < bytes.size();) {
    const util::utf8::Step step = util::utf8::decode(bytes, at);
    if (step.code_point == util::utf8::kInvalid) {
      if (step.cut) scan.cut = true;
      else ++scan.broken;
    } else if (step.length > 1) {
      ++scan.multibyte;
      scan.multibyte_bytes += step.length;
      if (step.length > 2) ++scan.long_sequences;
    }
    at += step.length;
  }
  return scan;
}

// Two or more multi-byte sequences of six bytes or more in all: text in a GB-family charset is valid
// UTF-8 that way about once in a few thousand texts; UTF-8 text always is.
bool surely_utf8(std::string_view bytes) {
  const Utf8Scan scan = scan_utf8(bytes);
  return scan.broken == 0 && !scan.cut && scan.multibyte >= 2 && scan.multibyte_bytes >= 6;
}

// Converts with one U+FFFD for each byte iconv cannot read and for a sequence cut off by the end.
Reading iconv_text(std::string_view bytes, GIConv cd) {
  Reading r;
  std::string& out = r.text;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[8192];
  gchar* in = const_cast<gchar*>(bytes.data());
  gsize in_left = bytes.size();
  while (in_left > 0) {
    gchar* o = buffer;
    gsize o_left = sizeof buffer;
    const gsize done = g_iconv(cd, &in, &in_left, &o, &o_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (done != static_cast<gsize>(-1) || error == E2BIG) continue;
    if (error == EILSEQ) {
      ++r.broken;
      out.append(kReplacement);
      ++in;
      --in_left;
    } else if (error == EINVAL) {  // cut off by the end
      r.cut = true;
      out.append(kReplacement);
      break;
    } else {  // not expected from iconv; keep the rest readable
      ++r.broken;
      out.append(util::utf8::lossy(std::string_view(in, in_left)));
      break;
    }
  }
  for (;;) {  // a stateful charset's closing sequence
    gchar* o = buffer;
    gsize o_left = sizeof buffer;
    const gsize done = g_iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (done == static_cast<gsize>(-1) && errno == E2BIG) continue;
    break;
  }
  return r;
}

std::optional<Reading> convert_with(std::string_view bytes, const std::string& name) {
  if (name == "UTF-8") {
    const Utf8Scan scan = scan_utf8(bytes);
    Reading r{scan.broken == 0 && !scan.cut ? std::string(bytes) : util::utf8::lossy(bytes), scan.broken, scan.cut};
    drop_nul(r.text);
    return r;
  }
  GIConv cd = g_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  Reading r = iconv_text(bytes, cd);
  g_iconv_close(cd);
  if (!util::utf8::valid(r.text)) r.text = util::utf8::lossy(r.text);
  drop_nul(r.text);
  return r;
}

// Whether the charset reads every printable ASCII byte, tab included, as itself.
bool keeps_ascii(const std::string& name) {
  std::string ascii = "\t";
  for (char c = ' '; c < 0x7F; ++c) ascii += c;
  auto r = convert_with(ascii, name);
  return r && r->failures() == 0 && r->text == ascii;
}

// The unlabelled rule's choice, with the conversion it made on the way when it made one.
struct Choice {
  std::string name;
  std::optional<Reading> reading;
};

Choice choose(std::string_view bytes, const std::optional<std::string>& declared) {
  const Utf8Scan utf8 = scan_utf8(bytes);
  if (utf8.broken == 0 && !utf8.cut) return {"UTF-8", std::nullopt};
  if (declared)
    if (auto r = convert_with(bytes, *declared); r && r->failures() == 0) return {*declared, std::move(r)};
  auto gb = convert_with(bytes, "GB18030");
  if (!gb) return {"UTF-8", std::nullopt};
  if (gb->broken == 0) return {"GB18030", std::move(gb)};  // at most a character cut off by the end
  // Neither reads it cleanly: the one with fewer broken sequences, UTF-8 when its long sequences
  // outnumber its broken ones (UTF-8 Chinese with a stray byte, which GB18030 reads as pairs).
  const std::size_t utf8_failures = utf8.broken + (utf8.cut ? 1 : 0);
  if (utf8_failures <= gb->failures() || utf8.long_sequences > utf8_failures) return {"UTF-8", std::nullopt};
  return {"GB18030", std::move(gb)};
}

}  // namespace

std::optional<std::string> canonical(std::string_view label) {
  std::string name;
  for (char c : util::ascii_lower(label.substr(0, label.find('*')))) {
    if (c == ' ' || c == '\t') continue;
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

std::optional<std::string> declared(std::optional<std::string_view> label) {
  if (!label) return std::nullopt;
  auto name = canonical(*label);
  if (!name || *name == "US-ASCII" || *name == "UTF-8" || !keeps_ascii(*name)) return std::nullopt;
  return name;
}

std::optional<std::string> convert(std::string_view bytes, std::string_view label,
                                   const std::optional<std::string>& declared) {
  auto name = canonical(label);
  if (!name) return std::nullopt;
  if (*name == "US-ASCII") return unlabelled(bytes, declared);
  if (*name == "GB18030" && surely_utf8(bytes)) name = "UTF-8";
  return convert_with(bytes, *name)->text;
}

std::string unlabelled_reading(std::string_view bytes, const std::optional<std::string>& declared) {
  return choose(bytes, declared).name;
}

std::string read_as(std::string_view bytes, const std::string& name) {
  if (auto r = convert_with(bytes, name)) return std::move(r->text);
  return convert_with(bytes, "UTF-8")->text;
}

std::string unlabelled(std::string_view bytes, const std::optional<std::string>& declared) {
  Choice choice = choose(bytes, declared);
  if (choice.reading) return std::move(choice.reading->text);
  return read_as(bytes, choice.name);
}

std::string text(std::string_view bytes, std::optional<std::string_view> label,
                 const std::optional<std::string>& declared) {
  if (label)
    if (auto converted = convert(bytes, *label, declared)) return *converted;
  return unlabelled(bytes, declared);
}

}  // namespace quillmere::email::charset
