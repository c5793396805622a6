// One message of 4,000 small image parts and a 1 MiB HTML body that refers to them by "cid:" links: its
// detail (parse, attachment list with the inline rule, links replaced) with a Content-ID on every part,
// against the same message whose parts carry none. The figure that counts is the first over the second
// (at most 2). A third benchmark times the earlier form of the inline rule, one search of the whole HTML
// per part, on the same body and ids.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "email/mime.hpp"

namespace {

constexpr int kParts = 4000;
constexpr std::size_t kHtmlBytes = 1 << 20;

std::string content_id(int i) { return fmt::format("part{}.{:08x}@bench.example", i, i * 2654435761u); }

// The HTML: paragraphs of styled text with every part's link spread evenly, 1 MiB in all.
std::string html_body() {
  std::string html = "<html><body>";
  const std::size_t per_part = kHtmlBytes / kParts;
  for (int i = 0; i < kParts; ++i) {
    std::string block = fmt::format("<p><img src=\"cid:{}\"> ", content_id(i));
    while (block.size() + 30 < per_part) block += "<span class=\"c\">text</span> ";
    html += block + "</p>";
  }
  return html + "</body></html>";
}

std::string message(bool with_ids) {
  std::string out =
      "From: a@example.test\r\nSubject: many images\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html_body() + "\r\n";
  for (int i = 0; i < kParts; ++i) {
    out += "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n";
    if (with_ids) out += fmt::format("Content-ID: <{}>\r\n", content_id(i));
    out += "\r\niVBORw0KGgo=\r\n";
  }
  return out + "--rel--\r\n";
}

void Detail(benchmark::State& state, bool with_ids) {
  const std::string raw = message(with_ids);
  for (auto _ : state) {
    auto parsed = quillmere::email::parse_message(raw);
    auto detail = quillmere::email::build_detail(parsed.get(), 1);
    benchmark::DoNotOptimize(detail.body_html.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void DetailWithContentIds(benchmark::State& state) { Detail(state, true); }
BENCHMARK(DetailWithContentIds)->Unit(benchmark::kMillisecond);

void DetailWithoutContentIds(benchmark::State& state) { Detail(state, false); }
BENCHMARK(DetailWithoutContentIds)->Unit(benchmark::kMillisecond);

// The earlier rule's cost alone: the whole lowered HTML searched once per part.
void SearchPerPart(benchmark::State& state) {
  const std::string html = html_body();
  std::vector<std::string> needles;
  for (int i = 0; i < kParts; ++i) needles.push_back("cid:" + content_id(i));
  for (auto _ : state) {
    int found = 0;
    for (const auto& needle : needles) found += html.find(needle) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(SearchPerPart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
