// The scans alone (the find of the first pass, the replace of the second), in
// bytes per second, beside memchr over the same buffer as the reference for a
// scan at memory speed. The input is the file named by PNG2JPG_BENCH_INPUT
// (bench/compare makes them), or else a generated page of 16 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "scan/scan.h"

namespace {

std::string Input() {
  if (const char* path = std::getenv("PNG2JPG_BENCH_INPUT")) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
  }
  std::string page;
  const std::string text =
      "<p class=\"text\">the quick brown fox jumps over a lazy dog. while "
      "images load from the server, style sheets cascade.</p>\n";
  for (int i = 0; page.size() < (std::size_t{16} << 20); ++i) {
    page += text;
    if (i % 16 == 0)
      page += "<img src=\"img/photo-" + std::to_string(i) + ".png\">\n";
  }
  return page;
}

const std::string& Original() {
  static const std::string input = Input();
  return input;
}

template <png2jpg::Replaced (*Replace)(std::span<char>, png2jpg::Case) noexcept,
          png2jpg::Case kCase = png2jpg::Case::kExact>
void BM_Replace(benchmark::State& state) {
  std::string text = Original();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(text.data(), Original().data(), text.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(Replace(text, kCase));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

template <png2jpg::Found (*Find)(std::span<const char>, std::span<std::size_t>,
                                 png2jpg::Case) noexcept,
          png2jpg::Case kCase = png2jpg::Case::kExact>
void BM_Find(benchmark::State& state) {
  const std::string& text = Original();
  std::size_t first[9];
  for (auto _ : state)
    benchmark::DoNotOptimize(Find(text, std::span<std::size_t>(first), kCase));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_Memchr(benchmark::State& state) {
  const std::string& text = Original();
  for (auto _ : state) {
    // A byte that no page holds: memchr has to read all of it.
    benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_Replace<png2jpg::ReplacePngWithJpg>)->Name("ReplacePngWithJpg");
BENCHMARK(BM_Replace<png2jpg::ReplacePngWithJpgPortable>)
    ->Name("ReplacePortable");
BENCHMARK(BM_Find<png2jpg::FindPng>)->Name("FindPng");
BENCHMARK(BM_Find<png2jpg::FindPngPortable>)->Name("FindPortable");
// In any case (-i).
BENCHMARK(BM_Replace<png2jpg::ReplacePngWithJpg, png2jpg::Case::kAny>)
    ->Name("ReplacePngWithJpg/any-case");
BENCHMARK(BM_Find<png2jpg::FindPng, png2jpg::Case::kAny>)
    ->Name("FindPng/any-case");
BENCHMARK(BM_Find<png2jpg::FindPngPortable, png2jpg::Case::kAny>)
    ->Name("FindPortable/any-case");
BENCHMARK(BM_Memchr)->Name("memchr");

}  // namespace

BENCHMARK_MAIN();
