#pragma once

#include <cstddef>

namespace png2jpg {

/// Lets the process have as many files open as the system allows it (on
/// POSIX, the soft limit raised to the hard one), so that a walk's threads
/// are not refused a file below a low default. Where the limit cannot be
/// raised, it stays as it was: the walk keeps few open anyway.
void RaiseOpenFileLimit() noexcept;

/// How many processors this process may run on: those of its affinity (as
/// taskset or a container's CPU set leave it), not all the machine has. At
/// least 1; where the system does not say, the machine's count.
unsigned UsableProcessors() noexcept;

/// How many files the process may have open at once: as many as a
/// std::size_t counts where the system sets no such limit, 0 where it
/// cannot tell it.
std::size_t OpenFileLimit() noexcept;

}  // namespace png2jpg
