#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

/// Opens `name` in the folder `folder` (AT_FDCWD: the current one) for
/// reading only, with `flags` besides, and without its access time changing
/// where that is allowed (O_NOATIME, for the owner only; anyone else reads
/// with the system's usual access times). Returns the descriptor, or -1 with
/// errno set.
int OpenForReadingAt(int folder, const char* name, int flags);

/// The File of a descriptor that the caller opened; it closes it.
std::unique_ptr<File> AdoptFile(int fd, std::string path);

}  // namespace png2jpg
