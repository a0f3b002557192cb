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

// The fold bit of each byte of a word, for the bytes where a letter stands.
template <Case kCase>
constexpr std::uint64_t kFoldWord = 0x0101010101010101ULL *
                                    static_cast<unsigned char>(kCase);

// Eight positions at a time, in the bytes of one 64-bit word (SWAR): a
// position can start ".png" only if it holds '.' and the byte three further
// holds 'g' (or 'G'); few pass both tests.
template <Case kCase>
struct SwarScan {
  template <typename Visit>
  void operator()(const char* data, std::size_t size, Visit& visit) const {
    constexpr std::uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL;
    constexpr std::uint64_t kGees = 0x6767676767676767ULL;
    std::size_t at = 0;
    for (; at + 3 + 8 <= size; at += 8) {
      std::uint64_t hits =
          EqualBytes(Load(data + at), kDots) &
          EqualBytes(Load(data + at + 3) | kFoldWord<kCase>, kGees);
      for (; hits != 0; hits &= hits - 1) {
        const auto byte = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        if (scan::IsPngAt<kCase>(data + at + byte)) visit(at + byte);
      }
    }
    scan::VisitFrom<kCase>(data, size, at, visit);
  }
};

// The same for UTF-16, four characters at a time: a character can start
// ".png" only if it is '.' and the character three further is 'g'. Only the
// even bytes of each word are candidates: `dot` is where the '.' byte lies
// in its character (0 little-endian, 1 big-endian).
template <Case kCase>
struct Utf16Scan {
  std::size_t dot;

  // Whether the 8 bytes at `at` are ".png" in UTF-16: each character's
  // low byte (at `dot` in it) the letter, its high byte 0.
  bool IsPng16At(const char* at) const {
    const std::size_t zero = 1 - dot;
    constexpr char kFold = scan::kFold<kCase>;
    return at[dot] == '.' && (at[dot + 2] | kFold) == 'p' &&
           (at[dot + 4] | kFold) == 'n' && (at[dot + 6] | kFold) == 'g' &&
           at[zero] == 0 && at[zero + 2] == 0 && at[zero + 4] == 0 &&
           at[zero + 6] == 0;
  }

  template <typename Visit>
  void operator()(const char* data, std::size_t size, Visit& visit) const {
    constexpr std::uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL;
    constexpr std::uint64_t kGees = 0x6767676767676767ULL;
    constexpr std::uint64_t kEvenBytes = 0x0080008000800080ULL;
    std::size_t at = 0;
    for (; at + dot + 6 + 8 <= size; at += 8) {
      std::uint64_t hits =
          EqualBytes(Load(data + at + dot), kDots) &
          EqualBytes(Load(data + at + dot + 6) | kFoldWord<kCase>, kGees) &
          kEvenBytes;
      for (; hits != 0; hits &= hits - 1) {
        const auto byte = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        if (IsPng16At(data + at + byte)) visit(at + byte);
      }
    }
    for (; at + 8 <= size; at += 2) {
      if (IsPng16At(data + at)) visit(at);
    }
  }
};

}  // namespace

Found FindPng16(std::span<const char> text, std::span<std::size_t> first,
                Utf16Order order, Case letter_case) noexcept {
  scan::Finder finder{first};
  const std::size_t dot = order == Utf16Order::kLittleEndian ? 0u : 1u;
  if (letter_case == Case::kAny) {
    Utf16Scan<Case::kAny>{dot}(text.data(), text.size(), finder);
  } else {
    Utf16Scan<Case::kExact>{dot}(text.data(), text.size(), finder);
  }
  return finder.found;
}

Found FindPngPortable(std::span<const char> text, std::span<std::size_t> first,
                      Case letter_case) noexcept {
  return scan::FindWith<SwarScan>(text, first, letter_case);
}

Replaced ReplacePngWithJpgPortable(std::span<char> text,
                                   Case letter_case) noexcept {
  return scan::ReplaceWith<SwarScan>(text, letter_case);
}

}  // namespace png2jpg
