#include <bit>
#include <cstdint>
#include <cstring>

#include "scan/scan.h"
#include "scan/visit.h"

namespace png2jpg {
namespace {

constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;

// One bit (the byte's top bit) for each of the 8 bytes of word that equals
// the byte repeated in pattern. Exact: no carry crosses from one byte into
// the next.
std::uint64_t EqualBytes(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t diff = word ^ pattern;
  return ~(((diff & kLow7) + kLow7) | diff | kLow7);
}

// The 8 bytes at `at`, the first in the lowest byte on any processor; the
// compiler makes this one load where that is the native order.
std::uint64_t Load(const char* at) {
  unsigned char bytes[8];
  std::memcpy(bytes, at, sizeof bytes);
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  return word;
}

// Eight positions at a time, in the bytes of one 64-bit word (SWAR): a
// position can start ".png" only if it holds '.' and the byte three further
// holds 'g'; few pass both tests.
struct SwarScan {
  template <typename Visit>
  void operator()(const char* data, std::size_t size, Visit& visit) const {
    constexpr std::uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL;
    constexpr std::uint64_t kGees = 0x6767676767676767ULL;
    std::size_t at = 0;
    for (; at + 3 + 8 <= size; at += 8) {
      std::uint64_t hits = EqualBytes(Load(data + at), kDots) &
                           EqualBytes(Load(data + at + 3), kGees);
      for (; hits != 0; hits &= hits - 1) {
        const auto byte = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        if (scan::IsPngAt(data + at + byte)) visit(at + byte);
      }
    }
    scan::VisitFrom(data, size, at, visit);
  }
};

// The same for UTF-16, four characters at a time: a character can start
// ".png" only if it is '.' and the character three further is 'g'. Only the
// even bytes of each word are candidates: `dot` is where the '.' byte lies
// in its character (0 little-endian, 1 big-endian).
struct Utf16Scan {
  std::size_t dot;

  template <typename Visit>
  void operator()(const char* data, std::size_t size, Visit& visit) const {
    constexpr std::uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL;
    constexpr std::uint64_t kGees = 0x6767676767676767ULL;
    constexpr std::uint64_t kEvenBytes = 0x0080008000800080ULL;
    const char* const pattern = dot == 0 ? ".\0p\0n\0g\0" : "\0.\0p\0n\0g";
    std::size_t at = 0;
    for (; at + dot + 6 + 8 <= size; at += 8) {
      std::uint64_t hits = EqualBytes(Load(data + at + dot), kDots) &
                           EqualBytes(Load(data + at + dot + 6), kGees) &
                           kEvenBytes;
      for (; hits != 0; hits &= hits - 1) {
        const auto byte = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        if (std::memcmp(data + at + byte, pattern, 8) == 0) visit(at + byte);
      }
    }
    for (; at + 8 <= size; at += 2) {
      if (std::memcmp(data + at, pattern, 8) == 0) visit(at);
    }
  }
};

}  // namespace

Found FindPng16(std::span<const char> text, std::span<std::size_t> first,
                Utf16Order order) noexcept {
  scan::Finder finder{first};
  const Utf16Scan scan{order == Utf16Order::kLittleEndian ? 0u : 1u};
  scan(text.data(), text.size(), finder);
  return finder.found;
}

Found FindPngPortable(std::span<const char> text,
                      std::span<std::size_t> first) noexcept {
  return scan::FindWith<SwarScan>(text, first);
}

Replaced ReplacePngWithJpgPortable(std::span<char> text) noexcept {
  return scan::ReplaceWith<SwarScan>(text);
}

}  // namespace png2jpg
