// The clipboard classifier on adversarial 1 MiB-class texts against a plain linear scan of the same
// bytes. Inputs are the shapes that a rule written as a fresh search from every candidate turns
// quadratic: a keyword pair whose second word never follows ("select " repeated), unclosed markup
// ("<a" repeated), and a text of many e-mail-like "@" signs and digits. The figure that counts is the
// classifier's time over the scan's at each size: it must stay small and flat as the size doubles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "island/clipboard_classify.hpp"

namespace {

namespace cls = quillmere::island::clipboard::classify;

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// The input shapes, by index.
std::string input(int shape, std::size_t bytes) {
  switch (shape) {
    case 0: return repeated("select ", bytes) + "x";  // ends with a non-blank: the first word pairs nowhere
    case 1: return repeated("<a", bytes);
    case 2: return repeated("<a b=\"1\"", bytes);
    default: return repeated("1@2.", bytes);
  }
}

const char* shape_name(int shape) {
  switch (shape) {
    case 0: return "select-repeated";
    case 1: return "unclosed-tags";
    case 2: return "unclosed-tags-with-attributes";
    default: return "at-signs-and-digits";
  }
}

void Classify(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = input(shape, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto cls_result = cls::classify_text(text);
    benchmark::DoNotOptimize(cls_result);
  }
  state.SetLabel(shape_name(shape));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The floor: one pass over the same bytes that looks at each (a count of "<" and of ASCII letters).
void LinearScan(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = input(shape, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::size_t lt = 0, letters = 0;
    for (char c : text) {
      lt += c == '<';
      letters += (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    }
    benchmark::DoNotOptimize(lt);
    benchmark::DoNotOptimize(letters);
  }
  state.SetLabel(shape_name(shape));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 4; ++shape)
    for (std::int64_t size = 128 << 10; size <= 1 << 20; size *= 2) b->Args({shape, size});
}

BENCHMARK(Classify)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(LinearScan)->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
