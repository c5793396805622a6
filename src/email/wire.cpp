// IMAP response grammar: line and literal cutting, tags, line parsers.
#include "email/wire.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "email/mutf7.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quillmere::email {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> read_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return text.substr(0, n);
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- read buffer ----------------------------------------------------------------------------------

void ReadBuffer::append(std::string_view bytes) { data_.append(bytes); }

void ReadBuffer::compact() {
  if (start_ > 65536 && start_ * 2 > data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
}

Result<std::variant<std::string, ReadBuffer::NeedMore>> ReadBuffer::take_line() {
  std::string_view view(data_);
  view.remove_prefix(start_);
  std::size_t from = scan_from_ > 0 ? scan_from_ - 1 : 0;  // a CR may end the previous scan
  std::size_t pos = view.find("\r\n", from);
  if (pos == std::string_view::npos) {
    if (view.size() > kMaxLineBytes) return fail("读取服务器响应失败: 响应行过长");
    scan_from_ = view.size();
    return NeedMore{};
  }
  std::string line(view.substr(0, pos + 2));
  start_ += pos + 2;
  scan_from_ = 0;
  compact();
  if (auto bad = util::utf8::error(line)) return fail("响应编码错误: " + *bad);
  return line;
}

std::optional<std::string> ReadBuffer::take_bytes(std::size_t n) {
  if (size() < n) return std::nullopt;
  std::string out = data_.substr(start_, n);
  start_ += n;
  scan_from_ = 0;
  compact();
  return out;
}

// ---- tags and status --------------------------------------------------------------------------------

std::string format_tag(std::uint32_t counter) { return fmt::format("A{:03}", counter); }

bool is_tagged(std::string_view line, std::string_view tag) {
  return line.size() > tag.size() && line.substr(0, tag.size()) == tag && line[tag.size()] == ' ';
}

bool tagged_ok(std::string_view tagged_line, std::string_view tag) {
  if (!is_tagged(tagged_line, tag)) return false;
  std::string_view rest = tagged_line.substr(tag.size() + 1);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  return util::ascii_iequals(rest.substr(0, end), "OK");
}

std::string_view last_line(std::string_view collected) {
  std::string_view body = collected;
  if (body.ends_with("\r\n")) body.remove_suffix(2);
  std::size_t nl = body.rfind('\n');
  return nl == std::string_view::npos ? collected : collected.substr(nl + 1);
}

// ---- line parsers -----------------------------------------------------------------------------------

std::optional<std::uint64_t> literal_size(std::string_view line) {
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (body.empty() || body.back() != '}') return std::nullopt;
  std::size_t open = body.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = body.substr(open + 1, body.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);  // a non-synchronising literal
  auto n = read_number<std::uint64_t>(digits);
  if (!n || !leading_digits(digits).size() || leading_digits(digits).size() != digits.size()) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> parse_uid(std::string_view line) {
  std::size_t at = line.find("UID ");
  if (at == std::string_view::npos) return std::nullopt;
  return read_number<std::uint32_t>(leading_digits(line.substr(at + 4)));
}

std::optional<std::int64_t> parse_internaldate(std::string_view line) {
  constexpr std::string_view kItem = "INTERNALDATE \"";
  std::size_t at = line.find(kItem);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kItem.size());
  std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(0, close);
  // dd-Mon-yyyy hh:mm:ss [+-]zzzz ; the day may be one digit after a blank.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  auto day = read_number<unsigned>(text.substr(0, dash));
  text.remove_prefix(dash + 1);
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() < 4 || text[3] != '-') return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (util::ascii_iequals(text.substr(0, 3), kMonths[i])) month = i + 1;
  if (month == 0) return std::nullopt;
  text.remove_prefix(4);
  if (text.size() < 13 || text[4] != ' ' || text[7] != ':' || text[10] != ':') return std::nullopt;
  auto year = read_number<int>(text.substr(0, 4));
  auto hh = read_number<unsigned>(text.substr(5, 2));
  auto mm = read_number<unsigned>(text.substr(8, 2));
  auto ss = read_number<unsigned>(text.substr(11, 2));
  if (!day || !year || !hh || !mm || !ss) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day < 1 || *day > kDays[month - 1] || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::int64_t seconds = days_from_civil(*year, month, *day) * 86400 + *hh * 3600 + *mm * 60 + *ss;
  text.remove_prefix(13);
  if (text.empty()) return seconds;
  if (text.size() != 6 || text[0] != ' ' || (text[1] != '+' && text[1] != '-')) return std::nullopt;
  auto zh = read_number<unsigned>(text.substr(2, 2));
  auto zm = read_number<unsigned>(text.substr(4, 2));
  if (!zh || !zm || *zm > 59) return std::nullopt;
  std::int64_t offset = *zh * 3600 + *zm * 60;
  return text[1] == '+' ? seconds - offset : seconds + offset;
}

Result<std::string> quote_imap_string(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return fail("字段 包含非法的换行字符");
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

FolderInfo folder_from_path(std::string path) {
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Servers send non-ASCII names in modified UTF-7; the path stays as sent, for SELECT.
  if (auto decoded = mutf7::decode(name)) name = std::move(*decoded);
  return {std::move(name), std::move(path)};
}

ListLine parse_list_line(std::string_view line) {
  constexpr std::string_view kPrefix = "* LIST ";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return ListSkip{};
  std::string_view rest = line.substr(kPrefix.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  // (flags)
  if (rest.empty() || rest.front() != '(') return ListSkip{};
  std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return ListSkip{};
  rest.remove_prefix(close + 1);
  if (rest.empty() || rest.front() != ' ') return ListSkip{};
  rest.remove_prefix(1);
  // delimiter: NIL or a quoted character (possibly escaped)
  if (rest.size() >= 3 && util::ascii_iequals(rest.substr(0, 3), "NIL")) {
    rest.remove_prefix(3);
  } else if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    if (i < rest.size() && rest[i] == '\\') ++i;
    ++i;
    if (i >= rest.size() || rest[i] != '"') return ListSkip{};
    rest.remove_prefix(i + 1);
  } else {
    return ListSkip{};
  }
  if (rest.empty() || rest.front() != ' ') return ListSkip{};
  rest.remove_prefix(1);
  if (rest.empty()) return ListSkip{};
  if (rest.front() == '"') {
    std::string path;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        path += rest[++i];
      } else if (c == '"') {
        if (path.empty()) return ListSkip{};
        return folder_from_path(std::move(path));
      } else {
        path += c;
      }
    }
    return ListSkip{};
  }
  if (rest.front() == '{') {
    auto n = literal_size(rest);
    if (!n) return ListSkip{};
    return ListLiteral{*n};
  }
  // an atom: up to the end of the line (extended data after a blank is ignored)
  std::size_t end = rest.find(' ');
  std::string path(rest.substr(0, end));
  if (path.empty()) return ListSkip{};
  return folder_from_path(std::move(path));
}

FolderStatus parse_select_response(std::string_view collected) {
  FolderStatus status;
  auto number_after = [](std::string_view line, std::string_view key) -> std::optional<std::uint32_t> {
    std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    return read_number<std::uint32_t>(leading_digits(line.substr(at + key.size())));
  };
  std::size_t pos = 0;
  while (pos < collected.size()) {
    std::size_t nl = collected.find('\n', pos);
    std::string_view line = collected.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? collected.size() : nl + 1;
    line = util::trim_ascii(line);
    if (line.ends_with("EXISTS")) {
      std::string_view words = line;
      std::size_t first = words.find(' ');
      if (first != std::string_view::npos) {
        words.remove_prefix(first + 1);
        if (auto n = read_number<std::uint32_t>(words.substr(0, words.find(' ')))) status.exists = *n;
      }
    }
    if (auto v = number_after(line, "UIDVALIDITY ")) status.uidvalidity = *v;
    if (auto v = number_after(line, "UIDNEXT ")) status.uidnext = *v;
  }
  return status;
}

Result<InboxStatus> parse_status_response(std::string_view collected) {
  std::string missing = "STATUS 响应缺少 STATUS 行: " + std::string(util::trim_ascii(collected));
  std::size_t pos = 0;
  while (pos < collected.size()) {
    std::size_t nl = collected.find('\n', pos);
    std::string_view line = collected.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? collected.size() : nl + 1;
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (!line.starts_with("* STATUS")) continue;
    std::size_t open = line.find('(');
    if (open == std::string_view::npos) return fail(missing);
    std::size_t close = line.find(')', open);
    if (close == std::string_view::npos) return fail(missing);
    std::string_view list = line.substr(open + 1, close - open - 1);
    std::vector<std::string_view> words;
    while (!list.empty()) {
      while (!list.empty() && is_space(list.front())) list.remove_prefix(1);
      std::size_t end = 0;
      while (end < list.size() && !is_space(list[end])) ++end;
      if (end > 0) words.push_back(list.substr(0, end));
      list.remove_prefix(end);
    }
    InboxStatus status;
    for (std::size_t i = 0; i < words.size(); i += 2) {
      std::optional<std::uint32_t> value;
      if (i + 1 < words.size()) value = read_number<std::uint32_t>(words[i + 1]);
      if (util::ascii_iequals(words[i], "UIDVALIDITY")) status.uidvalidity = value;
      else if (util::ascii_iequals(words[i], "MESSAGES")) status.messages = value;
      else if (util::ascii_iequals(words[i], "UIDNEXT")) status.uidnext = value;
    }
    return status;
  }
  return fail(missing);
}

}  // namespace quillmere::email
