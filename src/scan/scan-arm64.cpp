#include <arm_neon.h>

#include <bit>
#include <cstdint>

#include "scan/scan.h"
#include "scan/visit.h"

// Every arm64 processor has NEON, so this scan needs no run-time check.
namespace png2jpg {
namespace {

// 0xff for each of the 16 positions from `at` on that holds '.' with 'g'
// three bytes further: the only ones that can start ".png", and few.
template <Case kCase>
uint8x16_t Candidates(const char* at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
  const uint8x16_t g = vorrq_u8(vld1q_u8(bytes + 3),
                                vdupq_n_u8(static_cast<std::uint8_t>(kCase)));
  return vandq_u8(vceqq_u8(vld1q_u8(bytes), vdupq_n_u8('.')),
                  vceqq_u8(g, vdupq_n_u8('g')));
}

// One bit for each of the 16 positions, the top one of its group of four,
// set where the candidate is. (NEON has no byte mask; narrowing each 16-bit
// lane by 4 leaves four bits per byte.)
std::uint64_t Bits(uint8x16_t candidates) {
  const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(candidates), 4);
  return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0) &
         0x8888888888888888ULL;
}

// 64 positions per step, and almost every step has no candidate at all;
// the candidates that there are get the whole four bytes checked.
// Not inlined, so that the executable shows which scan it has.
template <Case kCase>
struct NeonScan {
  template <typename Visit>
  __attribute__((noinline)) void operator()(const char* data, std::size_t size,
                                            Visit& visit) const {
    std::size_t at = 0;
    for (; at + 3 + 64 <= size; at += 64) {
      const uint8x16_t steps[4] = {
          Candidates<kCase>(data + at), Candidates<kCase>(data + at + 16),
          Candidates<kCase>(data + at + 32), Candidates<kCase>(data + at + 48)};
      const uint8x16_t any =
          vorrq_u8(vorrq_u8(steps[0], steps[1]), vorrq_u8(steps[2], steps[3]));
      if (vmaxvq_u8(any) == 0) continue;
      for (std::size_t step = 0; step < 4; ++step) {
        const std::size_t base = at + 16 * step;
        for (std::uint64_t bits = Bits(steps[step]); bits != 0;
             bits &= bits - 1) {
          const std::size_t position =
              base + static_cast<std::size_t>(std::countr_zero(bits)) / 4;
          if (scan::IsPngAt<kCase>(data + position)) visit(position);
        }
      }
    }
    scan::VisitFrom<kCase>(data, size, at, visit);
  }
};

}  // namespace

Found FindPng(std::span<const char> text, std::span<std::size_t> first,
              Case letter_case) noexcept {
  return scan::FindWith<NeonScan>(text, first, letter_case);
}

Replaced ReplacePngWithJpg(std::span<char> text, Case letter_case) noexcept {
  return scan::ReplaceWith<NeonScan>(text, letter_case);
}

}  // namespace png2jpg
