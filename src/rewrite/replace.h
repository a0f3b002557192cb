#pragma once

#include <cstddef>
#include <span>

namespace png2jpg {

/// Overwrites every ".png" in text with ".jpg", in place, scanning once from
/// the first byte to the last. The comparison is exact and case-sensitive, and
/// an occurrence counts wherever it stands. Bytes are bytes: no encoding is
/// assumed. Returns how many occurrences were replaced.
std::size_t ReplacePngWithJpg(std::span<char> text) noexcept;

}  // namespace png2jpg
