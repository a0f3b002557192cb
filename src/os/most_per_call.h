#pragma once

#include <cstddef>

namespace png2jpg {

/// The most that one read or write call asks the system for: Linux moves
/// at most a little under 2 GiB per call, and Windows counts in 32 bits, so
/// a larger request moves in parts of this size, which every system takes.
inline constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

}  // namespace png2jpg
