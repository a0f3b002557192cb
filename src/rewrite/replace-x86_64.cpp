#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "rewrite/replace.h"
#include "rewrite/scan.h"

// The AVX2 functions are compiled for AVX2 alone, and run only where the
// processor has it; elsewhere the portable scan serves.
#define PNG2JPG_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace png2jpg {
namespace {

PNG2JPG_AVX2 __m256i Equal(const char* at, char byte) {
  return _mm256_cmpeq_epi8(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
      _mm256_set1_epi8(byte));
}

// One bit for each of the 32 positions from `at` on that starts ".png".
PNG2JPG_AVX2 std::uint32_t Matches(const char* at) {
  const __m256i both_ends =
      _mm256_and_si256(Equal(at, '.'), Equal(at + 3, 'g'));
  const __m256i middle =
      _mm256_and_si256(Equal(at + 1, 'p'), Equal(at + 2, 'n'));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_and_si256(both_ends, middle)));
}

// 128 positions per step, and almost every step finds nothing. A replace
// only turns "pn" into "jp", which can neither make nor unmake an
// occurrence elsewhere, so the visitor may replace as the scan goes.
template <typename Visit>
PNG2JPG_AVX2 void VisitAvx2(const char* data, std::size_t size, Visit& visit) {
  std::size_t at = 0;
  for (; at + 3 + 128 <= size; at += 128) {
    const std::uint64_t low =
        Matches(data + at) | std::uint64_t{Matches(data + at + 32)} << 32;
    const std::uint64_t high =
        Matches(data + at + 64) | std::uint64_t{Matches(data + at + 96)} << 32;
    for (std::uint64_t hits = low; hits != 0; hits &= hits - 1) {
      visit(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
    for (std::uint64_t hits = high; hits != 0; hits &= hits - 1) {
      visit(at + 64 + static_cast<std::size_t>(std::countr_zero(hits)));
    }
  }
  scan::VisitFrom(data, size, at, visit);
}

__attribute__((target("avx2"))) Found FindAvx2(std::span<const char> text,
                                               std::span<std::size_t> first) {
  scan::Finder finder{first};
  VisitAvx2(text.data(), text.size(), finder);
  return finder.found;
}

__attribute__((target("avx2"))) Replaced ReplaceAvx2(std::span<char> text) {
  scan::Replacer replacer{text.data()};
  VisitAvx2(text.data(), text.size(), replacer);
  return replacer.done;
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

Found FindPng(std::span<const char> text,
              std::span<std::size_t> first) noexcept {
  return HasAvx2() ? FindAvx2(text, first) : FindPngPortable(text, first);
}

Replaced ReplacePngWithJpg(std::span<char> text) noexcept {
  return HasAvx2() ? ReplaceAvx2(text) : ReplacePngWithJpgPortable(text);
}

}  // namespace png2jpg
