#pragma once

// What the scans of scan-*.cpp share: a scan finds the occurrences, and one
// of these visitors does something with each, in order.

#include <cstddef>
#include <cstring>
#include <span>

#include "scan/scan.h"

namespace png2jpg::scan {

inline bool IsPngAt(const char* at) noexcept {
  return std::memcmp(at, ".png", 4) == 0;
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
    data[at + 1] = 'j';
    data[at + 2] = 'p';
    if (done.count++ == 0) done.begin = at + 1;
    done.end = at + 3;
  }
};

/// Checks every position from `from` on, one at a time: for the few bytes
/// that a wide scan leaves at the end.
template <typename Visit>
void VisitFrom(const char* data, std::size_t size, std::size_t from,
               Visit& visit) noexcept {
  for (std::size_t at = from; at + 4 <= size; ++at) {
    if (IsPngAt(data + at)) visit(at);
  }
}

/// FindPng and ReplacePngWithJpg for a scan that visits each occurrence in
/// order: `Scan{}(data, size, visit)` calls visit(position) for each. The
/// replace may visit as the scan goes, since a replace never makes or
/// unmakes the '.' and 'g' that a scan looks for.
template <typename Scan>
Found FindWith(std::span<const char> text,
               std::span<std::size_t> first) noexcept {
  Finder finder{first};
  Scan{}(text.data(), text.size(), finder);
  return finder.found;
}

template <typename Scan>
Replaced ReplaceWith(std::span<char> text) noexcept {
  Replacer replacer{text.data()};
  Scan{}(text.data(), text.size(), replacer);
  return replacer.done;
}

}  // namespace png2jpg::scan
