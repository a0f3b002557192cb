#pragma once

// What the scans of scan-*.cpp share: a scan finds the occurrences, and one
// of these visitors does something with each, in order.

#include <cstddef>
#include <cstring>
#include <span>

#include "scan/scan.h"

namespace png2jpg::scan {

/// The bit a scan sets in the bytes where a letter must stand.
template <Case kCase>
inline constexpr char kFold = static_cast<char>(kCase);

template <Case kCase>
inline bool IsPngAt(const char* at) noexcept {
  if constexpr (kCase == Case::kExact) {
    return std::memcmp(at, ".png", 4) == 0;
  } else {
    return at[0] == '.' && (at[1] | kFold<kCase>) == 'p' &&
           (at[2] | kFold<kCase>) == 'n' && (at[3] | kFold<kCase>) == 'g';
  }
}

/// Counts, and keeps the first positions.
struct Finder {
  std::span<std::size_t> first;
  Found found{};

  void operator()(std::size_t at) noexcept {
    if (found.count < first.size()) first[found.count] = at;
    ++found.count;
    found.last = at;
    found.position_sum += at;
  }
};

/// Replaces, and notes what it changed.
struct Replacer {
  char* data;
  Replaced done{};

  void operator()(std::size_t at) noexcept {
    data[at + 1] ^= kToJ;
    data[at + 2] ^= kToP;
    if (done.count++ == 0) done.begin = at + 1;
    done.end = at + 3;
    done.position_sum += at;
  }
};

/// Checks every position from `from` on, one at a time: for the few bytes
/// that a wide scan leaves at the end.
template <Case kCase, typename Visit>
void VisitFrom(const char* data, std::size_t size, std::size_t from,
               Visit& visit) noexcept {
  for (std::size_t at = from; at + 4 <= size; ++at) {
    if (IsPngAt<kCase>(data + at)) visit(at);
  }
}

/// FindPng and ReplacePngWithJpg for a scan that visits each occurrence in
/// order: `Scan<kCase>{}(data, size, visit)` calls visit(position) for
/// each. The
/// replace may visit as the scan goes, since a replace never makes or
/// unmakes the '.' and 'g' that a scan looks for.
template <template <Case> typename Scan>
Found FindWith(std::span<const char> text, std::span<std::size_t> first,
               Case letter_case) noexcept {
  Finder finder{first};
  if (letter_case == Case::kAny) {
    Scan<Case::kAny>{}(text.data(), text.size(), finder);
  } else {
    Scan<Case::kExact>{}(text.data(), text.size(), finder);
  }
  return finder.found;
}

template <template <Case> typename Scan>
Replaced ReplaceWith(std::span<char> text, Case letter_case) noexcept {
  Replacer replacer{text.data()};
  if (letter_case == Case::kAny) {
    Scan<Case::kAny>{}(text.data(), text.size(), replacer);
  } else {
    Scan<Case::kExact>{}(text.data(), text.size(), replacer);
  }
  return replacer.done;
}

}  // namespace png2jpg::scan
