// The message detail and the attachment saves on real-world messages: CPython's e-mail test messages
// (Debian's libpython3.11-testsuite) and the malformed shapes of real mail written below, appended to
// dovecot, each detail's subject, sender, recipients and attachment names, and every saved attachment's
// bytes (and for the shapes also the bodies and the date), compared with Python's email package
// (policy=default) on the bytes dovecot serves. A difference is either mended or listed below with the
// rule of this product that makes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "email/operations.hpp"
#include "email/session.hpp"
#include "support/dovecot.hpp"
#include "util/base64.hpp"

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
// not entered), each with its name and decoded bytes, and the two bodies. Prints one JSON array, in
// argument order.
constexpr const char* kReference = R"PY(
import base64
import email
import email.policy
import json
import sys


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
        "text": state["plain"].get_content() if state["plain"] is not None else "",
        "html": state["html"].get_content() if state["html"] is not None else "",
        "date": date,
    }


if __name__ == "__main__":
    json.dump([read(p) for p in sys.argv[1:]], sys.stdout, ensure_ascii=False)
)PY";

// Malformed shapes of real mail, each a file of its own ("kind_" names): their bodies and date are
// compared too.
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
constexpr KnownDifference kKnown[] = {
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

const Rule kRules[] = {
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
    // A line of blanks that ends the header block: Python folds it into the field before it, so a subject
    // keeps those blanks; the subject is shown without blanks at its end.
    {"a subject ends at its last character that is not blank",
     [](const std::string& field, const json& ours, const json& theirs) {
       if (field != "subject" || !theirs.is_string()) return false;
       std::string trimmed = theirs.get<std::string>();
       while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
       return json(trimmed) == ours;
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
  std::vector<fs::path> files;
  if (fs::is_directory(kMessages))
    for (const auto& entry : fs::directory_iterator(kMessages))
      if (entry.path().filename().string().starts_with("msg_")) files.push_back(entry.path());
  ASSERT_FALSE(files.empty()) << kMessages << " is missing: scripts/install-deps installs libpython3.11-testsuite";
  std::sort(files.begin(), files.end());
  fs::create_directories(work / "kinds");
  for (const auto& [name, raw] : kKinds) {
    files.push_back(work / "kinds" / name);
    std::ofstream(files.back(), std::ios::binary) << raw;
  }
  const std::string user = "realmail";
  for (const auto& f : files) ASSERT_TRUE(server.save(user, "INBOX", read_file(f))) << f;

  // The bytes as dovecot serves them, which is what Python reads too.
  fs::create_directories(work / "served");
  std::vector<std::string> served;
  {
    auto s = imap_connect("127.0.0.1", server.plain_port(), user, Dovecot::kPassword, false);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(select_folder(**s, "INBOX"));
    for (std::uint32_t uid = 1; uid <= files.size(); ++uid) {
      auto m = fetch_message_body(**s, uid, "BODY.PEEK[]");
      ASSERT_TRUE(m) << m.error();
      const fs::path out = work / "served" / files[uid - 1].filename();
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
  ASSERT_EQ(expected.size(), files.size());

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
  for (std::uint32_t uid = 1; uid <= files.size(); ++uid) {
    const std::string file = files[uid - 1].filename().string();
    const json& want = expected[uid - 1];
    auto detail = fetch_message_task(account, "INBOX", uid, std::nullopt, true, std::nullopt);
    if (!detail) {
      check(file, "detail", json(detail.error()), json("a message"));
      continue;
    }
    json names = json::array();
    for (const auto& a : detail->attachments) names.push_back(a.filename);
    json want_names = json::array();
    for (const auto& a : want["attachments"]) want_names.push_back(a["name"]);
    std::vector<std::tuple<std::string, json, json>> fields = {
        {"subject", detail->subject, want["subject"]},
        {"from", json::array({detail->from_name, detail->from_email}), want["from"]},
        {"to", pairs_json(detail->to), want["to"]},
        {"cc", pairs_json(detail->cc), want["cc"]},
        {"attachments", names, want_names},
    };
    if (file.starts_with("kind_")) {
      fields.emplace_back("text", detail->body_text, want["text"]);
      fields.emplace_back("html", detail->body_html, want["html"]);
      fields.emplace_back("date", detail->date, want["date"]);
    }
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
