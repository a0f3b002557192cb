#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "scan/cpu-x86_64.h"
#include "scan/scan.h"
#include "scan/visit.h"

// The AVX2 functions are compiled for AVX2 and POPCNT (which every AVX2
// processor has), and run only where the processor has AVX2; elsewhere the
// portable scan serves.
#define PNG2JPG_AVX2 \
  __attribute__((target("avx2,popcnt"), always_inline)) inline

namespace png2jpg {
namespace {

PNG2JPG_AVX2 __m256i Equal(const char* at, char byte) {
  return _mm256_cmpeq_epi8(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
      _mm256_set1_epi8(byte));
}

// The same for a letter, in either case where kCase asks for that.
template <Case kCase>
PNG2JPG_AVX2 __m256i EqualLetter(const char* at, char letter) {
  __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  if constexpr (kCase == Case::kAny) {
    bytes = _mm256_or_si256(bytes, _mm256_set1_epi8(scan::kFold<kCase>));
  }
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(letter));
}

// Set for each of the 32 positions from `at` on that holds '.' with 'g'
// three bytes further: the only ones that can start ".png", and few.
template <Case kCase>
PNG2JPG_AVX2 __m256i Candidates(const char* at) {
  return _mm256_and_si256(Equal(at, '.'), EqualLetter<kCase>(at + 3, 'g'));
}

// 0xff at each of the 32 positions from `at` on that starts ".png": a
// candidate with "pn" between.
template <Case kCase>
PNG2JPG_AVX2 __m256i MatchBytes(const char* at) {
  const __m256i middle = _mm256_and_si256(EqualLetter<kCase>(at + 1, 'p'),
                                          EqualLetter<kCase>(at + 2, 'n'));
  return _mm256_and_si256(Candidates<kCase>(at), middle);
}

// Each byte its own offset in the 32: 0 to 31.
PNG2JPG_AVX2 __m256i Offsets() {
  return _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                          29, 30, 31);
}

// The bytes of `offsets` where `matches` holds 0xff, summed in four 64-bit
// lanes: a sum of positions with no loop over them.
PNG2JPG_AVX2 __m256i OffsetSums(__m256i matches, __m256i offsets) {
  return _mm256_sad_epu8(_mm256_and_si256(matches, offsets),
                         _mm256_setzero_si256());
}

// The four lanes of sums added up.
PNG2JPG_AVX2 std::size_t LaneTotal(__m256i sums) {
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

// 128 positions per step, and almost every step has no candidate, which
// two compares per position tell. Positions are taken one by one only while
// the caller still wants them; past that, a step's occurrences are counted
// at once. The last positions, fewer than a step, are matched 32 at a time,
// the final 32 overlapping those before, so that no position is matched
// alone but in a text too short for one.
template <Case kCase>
__attribute__((target("avx2,popcnt"))) Found FindAvx2(
    std::span<const char> text, std::span<std::size_t> first) {
  const char* const data = text.data();
  scan::Finder finder{first};
  Found& found = finder.found;
  // The positions' offsets within their 64, summed in four lanes.
  const __m256i low_offsets = Offsets();
  const __m256i high_offsets =
      _mm256_add_epi8(low_offsets, _mm256_set1_epi8(32));
  __m256i offset_sums = _mm256_setzero_si256();
  std::uint64_t last_bits = 0;  // of the last matches with any, and where
  std::size_t last_base = 0;
  // Takes the matches `bits` of the positions from base on, whose offsets
  // `sums` adds up.
  const auto take = [&](std::uint64_t bits, std::size_t base, __m256i sums)
      __attribute__((target("avx2,popcnt"), always_inline)) {
    std::uint64_t hits = bits;
    for (; hits != 0 && found.count < first.size(); hits &= hits - 1) {
      first[found.count++] =
          base + static_cast<std::size_t>(std::countr_zero(hits));
    }
    found.count += static_cast<std::size_t>(std::popcount(hits));
    found.position_sum += base * static_cast<std::size_t>(std::popcount(bits));
    offset_sums = _mm256_add_epi64(offset_sums, sums);
    last_bits = bits;
    last_base = base;
  };
  // Whether the step before had any: then this one likely has too, and is
  // matched without first asking.
  bool dense = false;
  std::size_t at = 0;
  for (; at + 3 + 128 <= text.size(); at += 128) {
    if (!dense) {
      const __m256i any =
          _mm256_or_si256(_mm256_or_si256(Candidates<kCase>(data + at),
                                          Candidates<kCase>(data + at + 32)),
                          _mm256_or_si256(Candidates<kCase>(data + at + 64),
                                          Candidates<kCase>(data + at + 96)));
      if (_mm256_testz_si256(any, any)) continue;
    }
    dense = false;
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t base = at + 64 * half;
      const __m256i low = MatchBytes<kCase>(data + base);
      const __m256i high = MatchBytes<kCase>(data + base + 32);
      const std::uint64_t all =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
          std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))}
              << 32;
      if (all == 0) continue;
      dense = true;
      take(all, base,
           _mm256_add_epi64(OffsetSums(low, low_offsets),
                            OffsetSums(high, high_offsets)));
    }
  }
  if (text.size() >= 3 + 32) {
    for (; at + 3 + 32 <= text.size(); at += 32) {
      const __m256i matches = MatchBytes<kCase>(data + at);
      const auto bits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(matches));
      if (bits != 0) take(bits, at, OffsetSums(matches, low_offsets));
    }
    if (at + 3 < text.size()) {
      // The final 32 positions, of which those before `at` are taken.
      const std::size_t base = text.size() - 3 - 32;
      const __m256i taken = _mm256_cmpgt_epi8(
          _mm256_set1_epi8(static_cast<char>(at - base)), low_offsets);
      const __m256i matches =
          _mm256_andnot_si256(taken, MatchBytes<kCase>(data + base));
      const auto bits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(matches));
      if (bits != 0) take(bits, base, OffsetSums(matches, low_offsets));
      at = text.size();
    }
  }
  found.position_sum += LaneTotal(offset_sums);
  if (last_bits != 0) {
    found.last =
        last_base + 63 - static_cast<std::size_t>(std::countl_zero(last_bits));
  }
  scan::VisitFrom<kCase>(data, text.size(), at, finder);
  return found;
}

// 32 positions per step, replaced at once: each occurrence's 'j' lands one
// byte after its '.', its 'p' two bytes after, so the bytes of a step take
// them from the matches one and two positions back, which for the first two
// bytes are the last two matches of the step before. Every step's matches
// are found before anything of it is stored. A change flips the same bits
// of a letter in either case, so the case of each letter stays.
template <Case kCase>
__attribute__((target("avx2,popcnt"))) Replaced ReplaceAvx2(
    std::span<char> text) {
  char* const data = text.data();
  scan::Replacer replacer{data};
  Replaced& done = replacer.done;
  __m256i before = _mm256_setzero_si256();
  std::uint32_t before_bits = 0;
  const __m256i offsets = Offsets();
  __m256i offset_sums = _mm256_setzero_si256();
  std::size_t at = 0;
  for (; at + 3 + 32 <= text.size(); at += 32) {
    const __m256i matches = MatchBytes<kCase>(data + at);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(matches));
    if ((bits | (before_bits >> 30)) != 0) {
      const __m256i carry = _mm256_permute2x128_si256(before, matches, 0x21);
      const __m256i j_here = _mm256_alignr_epi8(matches, carry, 15);
      const __m256i p_here = _mm256_alignr_epi8(matches, carry, 14);
      auto* const block = reinterpret_cast<__m256i*>(data + at);
      __m256i bytes = _mm256_loadu_si256(block);
      const __m256i flips =
          _mm256_or_si256(_mm256_and_si256(j_here, _mm256_set1_epi8(kToJ)),
                          _mm256_and_si256(p_here, _mm256_set1_epi8(kToP)));
      bytes = _mm256_xor_si256(bytes, flips);
      _mm256_storeu_si256(block, bytes);
    }
    if (bits != 0) {
      if (done.count == 0) {
        done.begin = at + static_cast<std::size_t>(std::countr_zero(bits)) + 1;
      }
      done.count += static_cast<std::size_t>(std::popcount(bits));
      done.end = at + 31 - static_cast<std::size_t>(std::countl_zero(bits)) + 3;
      done.position_sum += at * static_cast<std::size_t>(std::popcount(bits));
      offset_sums = _mm256_add_epi64(offset_sums, OffsetSums(matches, offsets));
    }
    before = matches;
    before_bits = bits;
  }
  done.position_sum += LaneTotal(offset_sums);
  // The last step's final two matches reach past it.
  if ((before_bits & 1u << 30) != 0) data[at] ^= kToP;
  if ((before_bits & 1u << 31) != 0) {
    data[at] ^= kToJ;
    data[at + 1] ^= kToP;
  }
  scan::VisitFrom<kCase>(data, text.size(), at, replacer);
  return done;
}

}  // namespace

Found FindPng(std::span<const char> text, std::span<std::size_t> first,
              Case letter_case) noexcept {
  if (!HasAvx2()) return FindPngPortable(text, first, letter_case);
  return letter_case == Case::kAny ? FindAvx2<Case::kAny>(text, first)
                                   : FindAvx2<Case::kExact>(text, first);
}

Replaced ReplacePngWithJpg(std::span<char> text, Case letter_case) noexcept {
  if (!HasAvx2()) return ReplacePngWithJpgPortable(text, letter_case);
  return letter_case == Case::kAny ? ReplaceAvx2<Case::kAny>(text)
                                   : ReplaceAvx2<Case::kExact>(text);
}

}  // namespace png2jpg
