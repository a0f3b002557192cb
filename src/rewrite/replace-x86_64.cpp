#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "rewrite/replace.h"

// The AVX2 functions are compiled for AVX2 alone, and run only where the
// processor has it; elsewhere the portable scan serves.
#define PNG2JPG_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace png2jpg {
namespace {

// Bytes set where a position holds '.' with 'g' three bytes further: the
// only positions that can start ".png". One byte per position of the 32 at
// `at`.
PNG2JPG_AVX2 __m256i Candidates(const char* at) {
  const __m256i first =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i last =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 3));
  return _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('.')),
                          _mm256_cmpeq_epi8(last, _mm256_set1_epi8('g')));
}

PNG2JPG_AVX2 std::size_t ReplaceCandidates(char* data, std::size_t at,
                                           __m256i candidates) {
  std::size_t count = 0;
  for (auto hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(candidates));
       hits != 0; hits &= hits - 1) {
    count += detail::ReplaceAt(
        data, at + static_cast<unsigned>(std::countr_zero(hits)));
  }
  return count;
}

// 128 positions are tested per step, and almost every step finds no
// candidate at all. Replacing never makes or unmakes a candidate elsewhere
// ('.' and 'g' stay where they are), so candidates found before a
// replacement stay valid after it.
__attribute__((target("avx2"))) std::size_t ReplaceAvx2(
    std::span<char> text) noexcept {
  char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + 3 + 128 <= size; at += 128) {
    const __m256i a = Candidates(data + at);
    const __m256i b = Candidates(data + at + 32);
    const __m256i c = Candidates(data + at + 64);
    const __m256i d = Candidates(data + at + 96);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (_mm256_testz_si256(any, any)) continue;
    count += ReplaceCandidates(data, at, a) +
             ReplaceCandidates(data, at + 32, b) +
             ReplaceCandidates(data, at + 64, c) +
             ReplaceCandidates(data, at + 96, d);
  }
  return count + detail::ReplaceFrom(text, at);
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

std::size_t ReplacePngWithJpg(std::span<char> text) noexcept {
  return HasAvx2() ? ReplaceAvx2(text) : ReplacePngWithJpgPortable(text);
}

}  // namespace png2jpg
