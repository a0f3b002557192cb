#pragma once

#include <cstddef>
#include <span>

namespace png2jpg {

/// Overwrites every ".png" in text with ".jpg", in place, scanning once from
/// the first byte to the last. The comparison is exact and case-sensitive, and
/// an occurrence counts wherever it stands. Bytes are bytes: no encoding is
/// assumed. Returns how many occurrences were replaced.
///
/// Uses the widest scan that the processor has.
std::size_t ReplacePngWithJpg(std::span<char> text) noexcept;

/// The same, with a scan that needs nothing beyond 64-bit integers. It is
/// what ReplacePngWithJpg uses where there is no wider scan.
std::size_t ReplacePngWithJpgPortable(std::span<char> text) noexcept;

namespace detail {

/// Replaces an occurrence at text[at], if there is one; returns 1 if so.
inline std::size_t ReplaceAt(char* text, std::size_t at) noexcept {
  if (text[at] != '.' || text[at + 1] != 'p' || text[at + 2] != 'n' ||
      text[at + 3] != 'g') {
    return 0;
  }
  text[at + 1] = 'j';
  text[at + 2] = 'p';
  text[at + 3] = 'g';
  return 1;
}

/// Checks every position from `from` on, one at a time: for the few bytes
/// that a wide scan leaves at the end.
inline std::size_t ReplaceFrom(std::span<char> text,
                               std::size_t from) noexcept {
  std::size_t count = 0;
  for (std::size_t at = from; at + 4 <= text.size(); ++at) {
    count += ReplaceAt(text.data(), at);
  }
  return count;
}

}  // namespace detail
}  // namespace png2jpg
