#include <emmintrin.h>

#include <bit>
#include <cstdint>

#include "rewrite/replace.h"

namespace png2jpg {
namespace {

// Bytes set where a position holds '.' with 'g' three bytes further: the
// only positions that can start ".png". One byte per position of the 16 at
// `at`.
__m128i Candidates(const char* at) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i last =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 3));
  return _mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8('.')),
                       _mm_cmpeq_epi8(last, _mm_set1_epi8('g')));
}

std::size_t ReplaceCandidates(char* data, std::size_t at, __m128i candidates) {
  std::size_t count = 0;
  for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(candidates));
       hits != 0; hits &= hits - 1) {
    count += detail::ReplaceAt(
        data, at + static_cast<unsigned>(std::countr_zero(hits)));
  }
  return count;
}

}  // namespace

// SSE2 is part of every x86-64 processor. Sixty-four positions are tested
// per step, and almost every step finds no candidate at all. Replacing
// never makes or unmakes a candidate elsewhere ('.' and 'g' stay where they
// are), so candidates found before a replacement stay valid after it.
std::size_t ReplacePngWithJpg(std::span<char> text) noexcept {
  char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + 3 + 64 <= size; at += 64) {
    const __m128i a = Candidates(data + at);
    const __m128i b = Candidates(data + at + 16);
    const __m128i c = Candidates(data + at + 32);
    const __m128i d = Candidates(data + at + 48);
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(any) == 0) continue;
    count += ReplaceCandidates(data, at, a) +
             ReplaceCandidates(data, at + 16, b) +
             ReplaceCandidates(data, at + 32, c) +
             ReplaceCandidates(data, at + 48, d);
  }
  for (; at + 3 + 16 <= size; at += 16) {
    count += ReplaceCandidates(data, at, Candidates(data + at));
  }
  return count + detail::ReplaceFrom(text, at);
}

}  // namespace png2jpg
