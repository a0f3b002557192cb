#pragma once

#include <cstddef>
#include <cstdint>

#include "os/stream.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// Copies `in` to `out` with every ".png" replaced by ".jpg", in pieces of
/// piece_size through one buffer, so memory does not grow with the input;
/// an occurrence split across two reads is found whole. In a dry run
/// nothing is written, only counted. Returns how many occurrences it
/// replaced.
std::uint64_t Filter(Stream& in, Stream& out, const Rules& rules,
                     std::size_t piece_size = kPieceSize);

}  // namespace png2jpg
