#pragma once

#include <cstddef>
#include <cstdint>

#include "os/stream.h"
#include "rewrite/choose.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// Copies `in` to `out` with every ".png" replaced by ".jpg", in pieces of
/// piece_size through one buffer, so memory does not grow with the input;
/// an occurrence split across two reads is found whole. In a dry run
/// nothing is written, only counted. With a chooser (--only-existing), only
/// the occurrences it chooses are replaced; it sees as many bytes before
/// each as a name may reach, and the one after. Returns how many
/// occurrences it replaced.
std::uint64_t Filter(Stream& in, Stream& out, const Rules& rules,
                     std::size_t piece_size = kPieceSize,
                     Chooser* chooser = nullptr);

}  // namespace png2jpg
