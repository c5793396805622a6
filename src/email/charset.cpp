// Mail charsets to UTF-8 through GLib's iconv, labels read as browsers and mail clients read them.
#include "email/charset.hpp"

#include <glib.h>

#include <array>
#include <cerrno>
#include <initializer_list>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quillmere::email::charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void drop_nul(std::string& text) { std::erase(text, '\0'); }

bool any_of(std::string_view name, std::initializer_list<std::string_view> labels) {
  for (std::string_view l : labels)
    if (name == l) return true;
  return false;
}

// Labels that name the GB2312 family; mailers label GBK and GB18030 text with any of them.
bool is_gb_family(std::string_view name) {
  return any_of(name, {"gb2312", "gbk", "gb18030", "cp936", "x-gbk", "euc-cn", "x-euc-cn", "csgb2312", "gb_2312-80",
                       "gb_2312", "chinese", "windows-936", "ms936"});
}

bool is_ascii_label(std::string_view name) {
  return any_of(name, {"us-ascii", "ascii", "us_ascii", "ansi_x3.4-1968", "iso646-us", "646", "us"});
}

// Labels that mailers put on other charsets' text, read as browsers and mail clients read them: what the
// label names strictly is a subset of the charset they read, and the text is what Windows wrote.
std::optional<std::string> read_as_clients_do(std::string_view name) {
  if (any_of(name, {"shift_jis", "shift-jis", "sjis", "ms_kanji", "csshiftjis", "x-sjis", "ms932", "windows-31j",
                    "cp932"}))
    return "CP932";
  if (any_of(name, {"iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100", "l1",
                    "latin1", "cp819", "ibm819", "csisolatin1", "windows-1252", "cp1252", "x-cp1252"}))
    return "WINDOWS-1252";
  if (any_of(name, {"euc-kr", "cseuckr", "csksc56011987", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                    "ks_c_5601", "ksc5601", "ksc_5601", "windows-949", "cp949"}))
    return "CP949";
  if (any_of(name, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"})) return "BIG5-HKSCS";
  if (any_of(name, {"iso-2022-jp", "csiso2022jp"})) return "ISO-2022-JP";
  return std::nullopt;
}

// Windows-1252's bytes 0x80-0x9F; the five it leaves undefined stay the C1 characters, as browsers read them.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out += c;
    else util::utf8::append(out, b < 0xA0 ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

// A byte no Shift_JIS reading accepts on its own: what ISO-2022-JP cannot read becomes it, one U+FFFD.
constexpr char kUnreadable = '\xFF';

// ISO-2022-JP as Japanese mailers write it, read as Windows reads it: ASCII and JIS-Roman as ASCII, JIS X
// 0208 pairs with the NEC row 13 and the IBM rows, half-width katakana after ESC ( I or between SO and SI.
// Written out as the Windows Shift_JIS bytes of the same characters (a JIS pair maps to one Shift_JIS
// pair by arithmetic, a katakana to one byte), for CP932 to read; a pair cut off by the end stays a lone
// lead byte.
std::string iso_2022_jp_as_cp932(std::string_view bytes) {
  enum class Mode { ascii, jis, katakana };
  Mode mode = Mode::ascii;
  bool shifted = false;  // SO: katakana until SI
  std::string out;
  out.reserve(bytes.size());
  auto in_set = [](unsigned char b) { return b >= 0x21 && b <= 0x7E; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      const std::string_view esc = bytes.substr(i + 1, 2);
      if (esc == "(B" || esc == "(J") mode = Mode::ascii;
      else if (esc == "(I") mode = Mode::katakana;
      else if (esc == "$@" || esc == "$B") mode = Mode::jis;
      else {  // an escape this reading does not know: one mark, what follows read on
        out += kUnreadable;
        continue;
      }
      i += 2;
      continue;
    }
    if (b == 0x0E || b == 0x0F) {
      shifted = b == 0x0E;
      continue;
    }
    const Mode m = shifted ? Mode::katakana : mode;
    if (b >= 0x80 || (b == 0x7F && m != Mode::ascii)) {
      out += kUnreadable;
    } else if (b < 0x21) {  // controls and space are themselves in every mode
      out += static_cast<char>(b);
    } else if (m == Mode::ascii) {
      out += static_cast<char>(b);
    } else if (m == Mode::katakana) {
      out += b <= 0x5F ? static_cast<char>(b + 0x80) : kUnreadable;
    } else if (i + 1 < bytes.size() && in_set(static_cast<unsigned char>(bytes[i + 1]))) {
      const unsigned t = static_cast<unsigned char>(bytes[++i]);
      out += static_cast<char>(((b + 1) >> 1) + (b <= 0x5E ? 0x70 : 0xB0));
      out += static_cast<char>(b & 1 ? t + (t >= 0x60 ? 0x20 : 0x1F) : t + 0x7E);
    } else {
      out += i + 1 == bytes.size() ? '\x81' : kUnreadable;  // cut off by the end: a lone lead byte
    }
  }
  return out;
}

bool in(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// How many bytes the character that iconv refused at `p` takes, for the two-byte charsets: a lead byte takes
// the byte after it along when that one can follow a lead (an undefined pair is one character), else it is
// one byte alone, so a bad byte never shifts the pairs after it.
std::size_t refused_length(const std::string& name, const unsigned char* p, std::size_t left) {
  if (left < 2) return 1;
  const unsigned char lead = p[0], trail = p[1];
  if (name == "CP932")
    return (in(lead, 0x81, 0x9F) || in(lead, 0xE0, 0xFC)) && (in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xFC)) ? 2 : 1;
  if (name == "CP949")
    return in(lead, 0x81, 0xFE) && (in(trail, 0x41, 0x5A) || in(trail, 0x61, 0x7A) || in(trail, 0x81, 0xFE)) ? 2 : 1;
  if (name == "BIG5-HKSCS")
    return in(lead, 0x81, 0xFE) && (in(trail, 0x40, 0x7E) || in(trail, 0xA1, 0xFE)) ? 2 : 1;
  if (name == "GB18030") {
    if (!in(lead, 0x81, 0xFE)) return 1;
    if (left >= 4 && in(trail, 0x30, 0x39) && in(p[2], 0x81, 0xFE) && in(p[3], 0x30, 0x39)) return 4;
    return in(trail, 0x40, 0x7E) || in(trail, 0x80, 0xFE) ? 2 : 1;
  }
  return 1;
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
// character is often a well-formed two-byte sequence, seldom part of a longer one). U+FFFD is not counted
// as one: an earlier reading's marks, in text of any charset, are no sign of UTF-8.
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
    } else if (step.length > 1 && step.code_point != 0xFFFD) {
      ++scan.multibyte;
      scan.multibyte_bytes += step.length;
      if (step.length > 2) ++scan.long_sequences;
    }
    at += step.length;
  }
  return scan;
}

// Two or more multi-byte sequences of six bytes or more in all: text in a GB-family charset is valid
// UTF-8 that way about once in a few thousand texts; UTF-8 text always is. A sequence cut off by the end
// is allowed: gateways and webmail cut long names inside a character.
bool surely_utf8(const Utf8Scan& scan) {
  return scan.broken == 0 && scan.multibyte >= 2 && scan.multibyte_bytes >= 6;
}

// Converts with one U+FFFD for each character iconv cannot read and for a sequence cut off by the end.
Reading iconv_text(std::string_view bytes, GIConv cd, const std::string& name) {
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
      const std::size_t n = refused_length(name, reinterpret_cast<const unsigned char*>(in), in_left);
      in += n;
      in_left -= n;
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
  if (name == "WINDOWS-1252") {
    Reading r{windows_1252(bytes)};
    drop_nul(r.text);
    return r;
  }
  std::string transcoded;
  std::string iconv_name = name;
  if (name == "ISO-2022-JP") {
    transcoded = iso_2022_jp_as_cp932(bytes);
    bytes = transcoded;
    iconv_name = "CP932";
  }
  GIConv cd = g_iconv_open("UTF-8", iconv_name.c_str());
  if (cd == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  Reading r = iconv_text(bytes, cd, iconv_name);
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
  if (utf8.broken == 0 && (!utf8.cut || surely_utf8(utf8))) return {"UTF-8", std::nullopt};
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
  if (auto read = read_as_clients_do(name)) return read;
  if (name == "iso-8859-8-i") return "ISO-8859-8";
  name = util::ascii_upper(name);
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
  if (*name == "GB18030" && surely_utf8(scan_utf8(bytes))) name = "UTF-8";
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
