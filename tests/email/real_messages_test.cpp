// The message detail and the attachment saves on real-world messages: CPython's e-mail test messages
// (Debian's libpython3.11-testsuite), the 8-bit header and body texts of charset_messages.hpp, the
// malformed shapes of real mail and a few other messages written below, appended to dovecot; each detail's
// subject, sender, recipients, date, text and HTML bodies and attachment names, and every saved
// attachment's bytes, compared with Python's email package (policy=default) on the bytes dovecot serves,
// the Japanese, Big5 and EUC-KR labels read there as mail clients read them, and each message's list row
// (subject and sender) compared with its detail.
// A difference is either mended or listed below with the rule of this product that makes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "email/charset_messages.hpp"
#include "email/operations.hpp"
#include "email/session.hpp"
#include "support/dovecot.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Dovecot;

constexpr const char* kMessages = "/usr/lib/python3.11/test/test_email/data";

// What Python's email package (policy=default) reads from each message file given on the command line:
// subject, sender, recipients, date and the attachment list in the walk order the mail detail uses
// (every leaf part but the first text/plain and first text/html that are not attachments, looked for
// with the root that a multipart/related's "start" names first; an attached message is one entry and is
// not entered), each with its name and decoded bytes, and the two bodies' texts. Prints one JSON array,
// in argument order.
constexpr const char* kReference = R"PY(
import base64
import codecs
import email
import email.policy
import encodings
import json
import sys


# Japanese labels as mail clients read them, by Python's own Windows Shift_JIS table (cp932); Python's
# strict shift_jis and iso-2022-jp refuse what Windows writes. One U+FFFD per unreadable character.
def lead_and_trail(data, i):
    b = data[i]
    return ((0x81 <= b <= 0x9F or 0xE0 <= b <= 0xFC) and i + 1 < len(data)
            and (0x40 <= data[i + 1] <= 0x7E or 0x80 <= data[i + 1] <= 0xFC))


def windows_char(sjis):
    try:
        return bytes(sjis).decode("cp932")
    except UnicodeDecodeError:
        return "\ufffd"


def windows_shift_jis(data):
    out, i = [], 0
    while i < len(data):
        n = 2 if lead_and_trail(data, i) else 1
        out.append(windows_char(data[i:i + n]))
        i += n
    return "".join(out)


# ISO-2022-JP as Windows reads it: JIS X 0208 pairs through Windows' Shift_JIS table (the NEC and IBM
# rows with them), JIS-Roman as ASCII, half-width katakana after ESC ( I or between SO and SI.
def windows_iso_2022_jp(data):
    out, i, mode, shifted = [], 0, "ascii", False
    modes = {b"(B": "ascii", b"(J": "ascii", b"(I": "kana", b"$@": "jis", b"$B": "jis"}
    while i < len(data):
        b = data[i]
        if b == 0x1B:
            esc = bytes(data[i + 1:i + 3])
            if esc in modes:
                mode = modes[esc]
                i += 3
            else:
                out.append("\ufffd")
                i += 1
            continue
        if b in (0x0E, 0x0F):
            shifted = b == 0x0E
            i += 1
            continue
        current = "kana" if shifted else mode
        if b >= 0x80 or (b == 0x7F and current != "ascii"):
            out.append("\ufffd")
        elif b < 0x21 or current == "ascii":
            out.append(chr(b))
        elif current == "kana":
            out.append(chr(0xFF61 + b - 0x21) if b <= 0x5F else "\ufffd")
        elif i + 1 < len(data) and 0x21 <= data[i + 1] <= 0x7E:
            row, cell = b - 0x21, data[i + 1] - 0x21
            lead = row // 2 + (0x81 if row < 62 else 0xC1)
            trail = cell + (0x9F if row % 2 else 0x40 + (cell >= 63))
            out.append(windows_char([lead, trail]))
            i += 1
        else:
            out.append("\ufffd")
        i += 1
    return "".join(out)


def reading(name, decode):
    return codecs.CodecInfo(name=name, encode=codecs.lookup("ascii").encode,
                            decode=lambda data, errors="strict": (decode(bytes(data)), len(data)))


# Labels read as mail clients read them: the Japanese ones as above, Big5 as Big5-HKSCS, EUC-KR as
# Windows-949 (Python's tables for those).
READINGS = {"windows-shift-jis": reading("windows-shift-jis", windows_shift_jis),
            "windows-iso-2022-jp": reading("windows-iso-2022-jp", windows_iso_2022_jp)}
LABELS = {"shift_jis": "windows-shift-jis", "sjis": "windows-shift-jis", "ms_kanji": "windows-shift-jis",
          "csshiftjis": "windows-shift-jis", "x_sjis": "windows-shift-jis", "windows_31j": "windows-shift-jis",
          "iso_2022_jp": "windows-iso-2022-jp", "iso2022_jp": "windows-iso-2022-jp",
          "csiso2022jp": "windows-iso-2022-jp", "big5": "big5hkscs", "cn_big5": "big5hkscs", "csbig5": "big5hkscs",
          "euc_kr": "cp949", "ks_c_5601_1987": "cp949", "korean": "cp949"}


def search(name):
    key = LABELS.get(name.lower().replace("-", "_"), name)
    return READINGS.get(key) or encodings.search_function(key)


codecs.unregister(encodings.search_function)
codecs.register(search)


def pairs(header):
    if header is None:
        return []
    try:
        return [[a.display_name, a.addr_spec] for a in header.addresses]
    except Exception as error:  # a header Python cannot read: its text says so in the comparison
        return [["<python: %s>" % error, ""]]


def bodies(part, state):
    if part.get_content_type() == "message/rfc822":
        return
    if part.is_multipart():
        children = list(part.get_payload())
        start = part.get_param("start") if part.get_content_type() == "multipart/related" else None
        if start:
            roots = [c for c in children if (c["content-id"] or "").strip().lower() == start.strip().lower()]
            if roots:
                children.remove(roots[0])
                children.insert(0, roots[0])
        for child in children:
            bodies(child, state)
        return
    if part.get_content_maintype() != "text" or part.get_content_disposition() == "attachment":
        return
    for kind in ("html", "plain"):
        if part.get_content_type() == "text/" + kind and state[kind] is None:
            state[kind] = part


def content(part):
    if part is None:
        return ""
    try:
        return part.get_content()
    except Exception as error:  # a text Python cannot read: its text says so in the comparison
        return "<python: %s>" % error


def walk(part, state, out):
    ctype = part.get_content_type()
    if ctype == "message/rfc822":
        inner = part.get_payload(0) if part.is_multipart() else None
        subject = inner["subject"] if inner is not None else None
        name = part.get_filename() or (str(subject) + ".eml" if subject else "attachment")
        out.append({"name": name, "type": ctype, "content": None})
        return
    if ctype.startswith("message/"):  # Python reads a delivery status into header blocks: no bytes kept
        out.append({"name": part.get_filename() or "attachment", "type": ctype, "content": None})
        return
    if part.is_multipart():
        for child in part.get_payload():
            walk(child, state, out)
        return
    if part is state["html"] or part is state["plain"]:
        return
    payload = part.get_payload(decode=True) or b""
    out.append({"name": part.get_filename() or "attachment", "type": ctype,
                "content": base64.b64encode(payload).decode("ascii")})


def read(path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    subject = message["subject"]
    sender = pairs(message["from"])
    attachments = []
    state = {"html": None, "plain": None}
    bodies(message, state)
    walk(message, state, attachments)
    try:
        date = int(message["date"].datetime.timestamp()) if message["date"] is not None else 0
    except Exception:
        date = 0
    return {
        "subject": "(无主题)" if subject is None else str(subject),
        "from": sender[0] if sender else ["", ""],
        "to": pairs(message["to"]),
        "cc": pairs(message["cc"]),
        "attachments": attachments,
        "text": content(state["plain"]),
        "html": content(state["html"]),
        "date": date,
    }


def shown(value):
    """Bytes Python could not read come back as lone surrogates: each shown as U+FFFD."""
    if isinstance(value, str):
        return "".join("\ufffd" if "\udc80" <= c <= "\udcff" else c for c in value)
    if isinstance(value, list):
        return [shown(v) for v in value]
    if isinstance(value, dict):
        return {k: shown(v) for k, v in value.items()}
    return value


if __name__ == "__main__":
    json.dump(shown([read(p) for p in sys.argv[1:]]), sys.stdout, ensure_ascii=False)
)PY";

// Malformed shapes of real mail.
const std::pair<const char*, std::string> kKinds[] = {
    {"kind_base64_unfilled.eml",
     "Subject: unfilled\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n5L2g5aW9IOS4lueVjA\r\n"
     "--b\r\nContent-Type: image/png; name=sig.png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGg\r\n--b--\r\n"},
    {"kind_unclosed_multipart.eml",
     "Subject: unclosed\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
     "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: first\r\n\r\none\r\n"
     "--b\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQgeA==\r\n"
     "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: second\r\n\r\ntwo\r\n"},
    {"kind_part_header_without_empty_line.eml",
     "Subject: no empty line\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
     "--b\r\nContent-Type: message/rfc822\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\n%PDF\r\n--b--\r\n"},
    {"kind_digest.eml",
     "Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: entry one\r\n\r\nbody one\r\n"
     "--d\r\n\r\nSubject: entry two\r\n\r\nbody two\r\n--d--\r\n"},
    {"kind_blanks_end_header.eml",
     "From: Console User <c@x.test>\r\nSubject: console\r\nDate: Tue, 05 Mar 2024 10:00:00 +0800\r\n   \r\nthe body\r\nline two\r\n"},
    {"kind_blanks_after_subject.eml", "From: c@x.test\r\nSubject: console\r\n \t \r\nthe body\r\n"},
    {"kind_blanks_first_line.eml",
     "  \r\nFrom: Web <w@x.test>\r\nSubject: webmail\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n正文\r\n"},
    {"kind_blanks_end_part_header.eml",
     "Subject: part\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: text/plain\r\n \r\nfirst line\r\nsecond line\r\n"
     "--b\r\nContent-Type: text/html\r\n\t\r\n<p>html</p>\r\n--b--\r\n"},
    {"kind_related_start.eml",
     "Subject: related\r\nContent-Type: multipart/related; boundary=b; start=\"<root@x>\"\r\n\r\n"
     "--b\r\nContent-Type: text/html\r\nContent-ID: <frag@x>\r\n\r\n<p>fragment</p>\r\n"
     "--b\r\nContent-Type: text/html\r\nContent-ID: <root@x>\r\n\r\n<p>root</p>\r\n--b--\r\n"},
    {"kind_type_with_blank.eml", "Subject: typed\r\nContent-Type: text plain\r\n\r\nplain after all\r\n"},
    {"kind_three_digit_zone.eml", "Subject: zone\r\nDate: Tue, 05 Mar 2024 10:00:00 -600\r\n\r\nx\r\n"},
    // raw 8-bit subjects whose charset only the text part of a multipart message names
    {"kind_big5_subject_in_multipart.eml",
     "Subject: \xbe\x69\xbc\xd6\xa6\x68\xbd\x75\xa4\x57\xad\x71\xc1\xca\r\nFrom: shop@x.test\r\n"
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=big5\r\n\r\n\xa4\xa4\xa4\xe5\r\n"
     "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n"},
    {"kind_latin1_subject_in_multipart.eml",
     "Subject: Fr\xf6sche\r\nFrom: J\xfcrgen <j@x.test>\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdf\x65\r\n"
     "--b\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<p>Gr\xfc\xdf\x65</p>\r\n--b--\r\n"},
    // a line of blanks between the header and the first delimiter, which the server folds into the header
    {"kind_blanks_before_first_delimiter.eml",
     "Subject: blanks\r\nFrom: c@x.test\r\nContent-Type: multipart/mixed; boundary=b\r\n \r\n"
     "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: image/png; name=x.png\r\n\r\nxx\r\n--b--\r\n"},
    {"kind_rfc2231_without_language.eml",
     "Subject: emoji\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
     "--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Disposition: attachment; filename*=utf-8'%F0%9F%98%81%F0%9F%98%82.txt\r\n\r\nx\r\n--b--\r\n"},
    {"kind_content_type_without_type.eml",
     "Subject: typeless\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
     "--b\r\nContent-Type: ; name=\"x.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/\r\n--b--\r\n"},
    {"kind_twelve_hour_clock.eml", "Subject: pm\r\nDate: Wed 29 May 2019 06:09:22 PM EDT\r\n\r\nx\r\n"},
    {"kind_angle_address_of_two_words.eml",
     "Subject: bounce\r\nFrom: \"postmaster@\" <sending_domain.tld postmaster@sending_domain.tld>\r\n\r\nx\r\n"},
};

// Where this product reads a message differently from Python on purpose: file, field, reason.
struct KnownDifference {
  const char* file;
  const char* field;
  const char* reason;
};
// A bounce's message/delivery-status part: Python reads it into header blocks and names none of it.
constexpr const char* kDeliveryStatus = "a delivery-status part is read as header blocks by Python";
// Boundaries that nest, repeat or never appear: a broken structure that the two parsers cut differently;
// neither cut is the sender's intent.
constexpr const char* kBrokenBoundaries = "broken multipart boundaries are cut differently";
constexpr const char* kNoBoundary = "a multipart without boundary: its text is read as the body";
// A file that starts with body text has no header block: not a message, "邮件解析失败".
constexpr const char* kNoHeader = "no header block: not a MIME message";
// The same address field given more than once: every address is shown, Python reads only the first field.
constexpr const char* kRepeated = "a repeated address field: all of its addresses shown";
// "MAILER DAEMON <>", a bounce's null sender: no address, where Python gives "<>" as the address.
constexpr const char* kNullSender = "the null sender <> has no address";
// A header block whose last line has no colon and no blank line after it: that line is read as part of
// the header block, where Python starts the body with it.
constexpr const char* kUnendedHeader = "a header block not ended by a blank line keeps its last line";
// "filename*=utf-8'%F0%9F%98%81.txt", an RFC 2231 value without its language quote: read as charset
// and percent-encoded bytes, where Python finds no name in it.
constexpr const char* kQuotelessName = "an RFC 2231 name without its language quote is read leniently";
// "06:09:22 PM EDT": the 12-hour clock's PM is honoured (and the zone), where Python reads 06:09:22 UTC.
constexpr const char* kTwelveHourClock = "a 12-hour clock's AM or PM is honoured";
// "<domain.tld user@domain.tld>": the word that is an address is kept, where Python makes a quoted local
// part of both words, an address nobody has.
constexpr const char* kAngleWords = "an angle address of several words keeps its word that is an address";
constexpr KnownDifference kKnown[] = {
    {"kind_rfc2231_without_language.eml", "attachments", kQuotelessName},
    {"kind_twelve_hour_clock.eml", "date", kTwelveHourClock},
    {"kind_angle_address_of_two_words.eml", "from", kAngleWords},
    {"msg_35.txt", "text", kUnendedHeader},
    {"msg_25.txt", "attachments", kDeliveryStatus},
    {"msg_15.txt", "attachments", kBrokenBoundaries},
    {"msg_15.txt", "bytes 0", kBrokenBoundaries},
    {"msg_17.txt", "attachments", kBrokenBoundaries},
    {"msg_31.txt", "attachments", kBrokenBoundaries},
    {"msg_38.txt", "attachments", kBrokenBoundaries},
    {"msg_38.txt", "bytes 0", kBrokenBoundaries},
    {"msg_38.txt", "bytes 1", kBrokenBoundaries},
    {"msg_39.txt", "attachments", kBrokenBoundaries},
    {"msg_39.txt", "bytes 0", kBrokenBoundaries},
    {"msg_41.txt", "attachments", kNoBoundary},
    {"msg_19.txt", "detail", kNoHeader},
    {"msg_20.txt", "cc", kRepeated},
    {"msg_25.txt", "to", kRepeated},
    {"msg_43.txt", "from", kNullSender},
};

// Differences that follow from a rule rather than from one message: the rule, and when it explains one.
struct Rule {
  const char* name;
  bool (*explains)(const std::string& field, const json& ours, const json& theirs);
};

std::string unbase64(const json& text) { return util::base64::decode(text.get<std::string>()).value_or(""); }

std::string lf_only(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string slashes_as_underscores(std::string text) {
  for (char& c : text)
    if (c == '/' || c == '\\') c = '_';
  return text;
}

std::size_t replacements(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos; at = text.find("\xEF\xBF\xBD", at + 3)) ++n;
  return n;
}

// Private-use characters: what a Big5 text read as GB18030 shows, a sign of the wrong charset.
bool has_private_use(std::string_view text) {
  auto points = util::utf8::code_points(text);
  return !points || std::any_of(points->begin(), points->end(), [](char32_t c) { return c >= 0xE000 && c <= 0xF8FF; });
}

// Whether the ASCII characters of `a` appear in `b` in the same order.
bool ascii_within(std::string_view a, std::string_view b) {
  std::size_t at = 0;
  for (char c : a) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    at = b.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// U+0080-U+009F as Windows-1252 reads those bytes (GLib's iconv table); the five it leaves undefined stay.
std::string c1_as_windows_1252(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      const char byte = static_cast<char>(next);
      gsize written = 0;
      if (gchar* read = g_convert(&byte, 1, "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr)) {
        out.append(read, written);
        g_free(read);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const Rule kRules[] = {
    // An attached message without a name of its own is named after its subject; a "/" or "\\" in the
    // subject is text, not a folder, so the name has "_" there (Python keeps the subject as it is).
    {"a name made from a subject has \"_\" for \"/\" and \"\\\"",
     [](const std::string& field, const json& ours, const json& theirs) {
       if (field != "attachments" || ours.size() != theirs.size()) return false;
       for (std::size_t i = 0; i < ours.size(); ++i) {
         const std::string a = ours[i], b = theirs[i];
         if (a != b && !(b.ends_with(".eml") && a == slashes_as_underscores(b))) return false;
       }
       return true;
     }},
    // Python hands a 7bit/8bit part back with LF line ends; the saved file keeps the bytes as the
    // server sent them, with CR LF, as the message itself has them on the wire.
    {"7bit and 8bit parts are saved as sent, with CR LF",
     [](const std::string& field, const json& ours, const json& theirs) {
       return field.starts_with("bytes ") && lf_only(unbase64(ours)) == unbase64(theirs);
     }},
    // Python's text content turns CR LF into LF; the detail gives a body with the line breaks it was
    // sent with, which the front end shows alike.
    {"a body keeps the CR LF line breaks it was sent with",
     [](const std::string& field, const json& ours, const json& theirs) {
       return (field == "text" || field == "html") && ours.is_string() && json(lf_only(ours.get<std::string>())) == theirs;
     }},
    // 8-bit text without a usable label (raw header bytes, an unlabelled body) is read as UTF-8, else
    // by the charset the message declares for its text, else as GB18030; Python gives U+FFFD for
    // every byte it cannot read (and keeps the ASCII bytes inside Big5 characters as letters).
    {"unlabelled 8-bit text is read by the message's charset or GB18030, not replaced",
     [](const std::string& field, const json& ours, const json& theirs) {
       std::string a = ours.dump(), b = theirs.dump();
       if ((field == "text" || field == "html") && ours.is_string()) a = json(lf_only(ours.get<std::string>())).dump();
       return replacements(b) > replacements(a) && ascii_within(a, b) && !has_private_use(a);
     }},
    // An ISO-8859-1 label is read as Windows-1252, as browsers and mail clients read it: its bytes
    // 0x80-0x9F are quotes, dashes and the euro sign, where Python gives invisible C1 controls.
    {"an ISO-8859-1 label is read as Windows-1252",
     [](const std::string& field, const json& ours, const json& theirs) {
       std::string a = ours.dump();
       if ((field == "text" || field == "html") && ours.is_string()) a = json(lf_only(ours.get<std::string>())).dump();
       return a == c1_as_windows_1252(theirs.dump());
     }},
    // A line of blanks that ends the header block: Python folds it into the field before it, so a subject
    // keeps those blanks; the subject is shown without blanks at its end.
    {"a subject ends at its last character that is not blank",
     [](const std::string& field, const json& ours, const json& theirs) {
       if (field != "subject" || !theirs.is_string()) return false;
       std::string trimmed = theirs.get<std::string>();
       while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
       return json(trimmed) == ours;
     }},
    // A "cid:" link in the HTML body that names one of the message's parts is shown as that part's data
    // URL, so the page needs nothing fetched; Python gives the HTML as sent. Links naming no part stay.
    {"a cid: link to a part of the message is shown as that part's data URL",
     [](const std::string& field, const json& ours, const json& theirs) {
       if (field != "html" || !ours.is_string() || !theirs.is_string()) return false;
       const std::string a = lf_only(ours.get<std::string>()), b = theirs.get<std::string>();
       std::size_t i = 0, j = 0, replaced = 0;
       while (i < a.size() && j < b.size()) {
         if (a.compare(i, 5, "data:") == 0 && b.compare(j, 4, "cid:") == 0) {
           i = a.find('"', i), j = b.find('"', j);
           if (i == std::string::npos || j == std::string::npos) return false;
           ++replaced;
         } else if (a[i++] != b[j++]) {
           return false;
         }
       }
       return i == a.size() && j == b.size() && replaced > 0;
     }},
    // "addr (Name)", the old comment form: the parser takes the comment as the display name, which is
    // what the sender meant and what mail programs show; Python's default policy drops comments.
    {"a comment after an address is its display name",
     [](const std::string& field, const json& ours, const json& theirs) {
       if (field != "from" && field != "to" && field != "cc") return false;
       const json a = field == "from" ? json::array({ours}) : ours, b = field == "from" ? json::array({theirs}) : theirs;
       if (a.size() != b.size()) return false;
       for (std::size_t i = 0; i < a.size(); ++i)
         if (a[i][1] != b[i][1] || (a[i][0] != b[i][0] && b[i][0] != "")) return false;
       return true;
     }},
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json pairs_json(const std::vector<AddressPair>& pairs) {
  json out = json::array();
  for (const auto& [name, address] : pairs) out.push_back({name, address});
  return out;
}

// Messages of kinds the test messages lack, written here: names made from subjects with a slash or a
// backslash, names that start with a dot, and many parts with Content-IDs that the HTML refers to (some
// only as the start of a longer reference).
std::string mixed(const std::string& parts, const std::string& html = "") {
  std::string out =
      "From: Writer <w@example.test>\r\nTo: r@example.test\r\nSubject: written\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"w\"\r\n\r\n--w\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  if (!html.empty()) out += "--w\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  return out + parts + "--w--\r\n";
}

std::string content_id_parts() {
  std::string parts, html = "<p>";
  for (int i = 0; i < 40; ++i) {
    parts += fmt::format("--w\r\nContent-Type: image/gif; name=\"i{}.gif\"\r\nContent-ID: <img{}@w>\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nR0lGOD{}h\r\n",
                         i, i, "ld"[i % 2]);
    if (i % 3 == 0) html += fmt::format("<img src=\"cid:img{}@w{}\">", i, i % 2 ? "x" : "");
  }
  return mixed(parts, html + "</p>");
}

const std::pair<std::string, std::string> kWritten[] = {
    {"written_subject_slashes",
     mixed("--w\r\nContent-Type: message/rfc822\r\n\r\nSubject: Re: 34Mbit/s Netz\r\n\r\ninner\r\n"
           "--w\r\nContent-Type: message/rfc822\r\n\r\n"
           "Subject: =?UTF-8?B?MjAyNC8yMDI1IOW5tOW6pumihOeulw==?=\r\n\r\ninner\r\n"
           "--w\r\nContent-Type: message/rfc822\r\n\r\nSubject: C:\\Temp\\notes\r\n\r\ninner\r\n")},
    {"written_dot_names",
     mixed("--w\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\".gitconfig\"\r\n\r\n"
           "[core]\r\n"
           "--w\r\nContent-Type: application/x-sh; name=\".bash_profile\"\r\n\r\nexport A=1\r\n"
           "--w\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''%2Exsessionrc\r\n\r\nxterm\r\n")},
    {"written_content_ids", content_id_parts()},
};

class RealMessages : public ::testing::Test {
 protected:
  void SetUp() override { pool_clear(); }
  void TearDown() override {
    pool_clear();
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  Dovecot server;
  fs::path work = fs::temp_directory_path() / fmt::format("quillmere-real-{}", ::getpid());
};

TEST_F(RealMessages, DetailAndSavedAttachmentsAgreeWithPythonsEmailPackage) {
  std::vector<fs::path> found;
  if (fs::is_directory(kMessages))
    for (const auto& entry : fs::directory_iterator(kMessages))
      if (entry.path().filename().string().starts_with("msg_")) found.push_back(entry.path());
  ASSERT_FALSE(found.empty()) << kMessages << " is missing: scripts/install-deps installs libpython3.11-testsuite";
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> messages;  // file name, bytes
  for (const auto& f : found) messages.emplace_back(f.filename().string(), read_file(f));
  messages.emplace_back("eight-bit-words.eml", charset_messages::kEightBitWords);
  messages.emplace_back("big5-headers.eml", charset_messages::kBig5Headers);
  messages.emplace_back("latin1-headers.eml", charset_messages::kLatin1Headers);
  messages.emplace_back("truncated-gbk.eml", charset_messages::kTruncatedGbk);
  messages.emplace_back("iso-2022-jp.eml", charset_messages::kIso2022Jp);
  messages.emplace_back("shift-jis.eml", charset_messages::kShiftJis);
  messages.emplace_back("windows-1252.eml", charset_messages::kWindows1252);
  messages.emplace_back("cut-utf8-names.eml", charset_messages::kCutUtf8Names);
  messages.emplace_back("wide-sets.eml", charset_messages::kWideSets);
  messages.emplace_back("gbk-with-marks.eml", charset_messages::kGbkWithMarks);
  for (const auto& [name, raw] : kKinds) messages.emplace_back(name, raw);
  const std::string user = "realmail";
  for (const auto& [name, raw] : kWritten) messages.emplace_back(name, raw);
  for (const auto& [name, raw] : messages) ASSERT_TRUE(server.save(user, "INBOX", raw)) << name;

  // The bytes as dovecot serves them, which is what Python reads too.
  fs::create_directories(work / "served");
  std::vector<std::string> served;
  {
    auto s = imap_connect("127.0.0.1", server.plain_port(), user, Dovecot::kPassword, false);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(select_folder(**s, "INBOX"));
    for (std::uint32_t uid = 1; uid <= messages.size(); ++uid) {
      auto m = fetch_message_body(**s, uid, "BODY.PEEK[]");
      ASSERT_TRUE(m) << m.error();
      const fs::path out = work / "served" / messages[uid - 1].first;
      std::ofstream(out, std::ios::binary) << m->raw;
      served.push_back(out.string());
    }
  }
  std::ofstream(work / "reference.py") << kReference;
  std::string command = fmt::format("python3 '{}'", (work / "reference.py").string());
  for (const auto& p : served) command += fmt::format(" '{}'", p);
  std::string output;
  {
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;
  }
  const json expected = json::parse(output);
  ASSERT_EQ(expected.size(), messages.size());

  std::map<std::pair<std::string, std::string>, std::string> known;
  for (const auto& k : kKnown)
    if (*k.file) known[{k.file, k.field}] = k.reason;
  std::set<std::pair<std::string, std::string>> seen_known;
  const Account account{"127.0.0.1", server.plain_port(), user, Dovecot::kPassword, false};
  std::size_t compared_bytes = 0;
  std::map<std::string, int> rule_uses;
  auto check = [&](const std::string& file, const std::string& field, const json& ours, const json& theirs) {
    const bool same = ours == theirs;
    if (known.contains({file, field})) {
      seen_known.insert({file, field});
      EXPECT_FALSE(same) << file << " " << field << " is listed as a known difference but agrees now";
      return;
    }
    if (!same)
      for (const auto& rule : kRules)
        if (rule.explains(field, ours, theirs)) {
          ++rule_uses[rule.name];
          return;
        }
    EXPECT_TRUE(same) << file << " " << field << "\n  ours:   " << ours.dump() << "\n  python: " << theirs.dump();
  };
  // The list rows of every message, page by page.
  std::map<std::uint32_t, EmailSummary> rows;
  for (std::uint32_t page = 1;; ++page) {
    auto listed = fetch_messages_task(account, "INBOX", page, 50);
    ASSERT_TRUE(listed) << listed.error();
    for (auto& row : listed->messages) rows.emplace(row.uid, std::move(row));
    if (!listed->has_more) break;
  }
  ASSERT_EQ(rows.size(), messages.size());
  for (std::uint32_t uid = 1; uid <= messages.size(); ++uid) {
    const std::string& file = messages[uid - 1].first;
    const json& want = expected[uid - 1];
    auto detail = fetch_message_task(account, "INBOX", uid, std::nullopt, true, std::nullopt);
    if (!detail) {
      check(file, "detail", json(detail.error()), json("a message"));
      continue;
    }
    // The list row shows what the opened message shows.
    const EmailSummary& row = rows[uid];
    const std::string sender = !detail->from_name.empty()    ? detail->from_name
                               : !detail->from_email.empty() ? detail->from_email
                                                             : "(未知发件人)";
    EXPECT_EQ(json::array({row.subject, row.from_name, row.from_email}),
              json::array({detail->subject, sender, detail->from_email}))
        << file << ": the list row and the detail";
    json names = json::array();
    for (const auto& a : detail->attachments) names.push_back(a.filename);
    json want_names = json::array();
    for (const auto& a : want["attachments"]) want_names.push_back(a["name"]);
    std::vector<std::tuple<std::string, json, json>> fields = {
        {"subject", detail->subject, want["subject"]},
        {"from", json::array({detail->from_name, detail->from_email}), want["from"]},
        {"to", pairs_json(detail->to), want["to"]},
        {"cc", pairs_json(detail->cc), want["cc"]},
        {"date", detail->date, want["date"]},
        {"text", detail->body_text, want["text"]},
        {"html", detail->body_html, want["html"]},
        {"attachments", names, want_names},
    };
    // Every attachment saved by its index, as the single download writes it.
    for (std::size_t i = 0; i < want["attachments"].size() && i < detail->attachments.size(); ++i) {
      const json& content = want["attachments"][i]["content"];
      if (content.is_null()) continue;  // an attached message: Python keeps no bytes of it as sent
      const fs::path target = work / "saved" / fmt::format("{}-{}", uid, i);
      auto saved = download_attachment_task(account, "INBOX", uid, static_cast<std::uint32_t>(i), std::nullopt,
                                            std::nullopt, target.string(), Result<fs::path>(work / "data"));
      ASSERT_TRUE(saved) << file << " #" << i << ": " << saved.error();
      auto bytes = util::base64::decode(content.get<std::string>());
      ASSERT_TRUE(bytes);
      const std::string got = read_file(target);
      fields.emplace_back(fmt::format("bytes {}", i), json(util::base64::encode(got)), json(util::base64::encode(*bytes)));
      ++compared_bytes;
    }
    for (const auto& [field, ours, theirs] : fields) check(file, field, ours, theirs);
  }
  for (const auto& [rule, count] : rule_uses) std::fprintf(stderr, "rule \"%s\": %d fields\n", rule.c_str(), count);
  EXPECT_EQ(seen_known.size(), known.size());
  EXPECT_GT(compared_bytes, 20u);
}

}  // namespace
}  // namespace quillmere::email
