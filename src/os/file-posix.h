#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

/// The File of a descriptor that the caller opened; it closes it.
std::unique_ptr<File> AdoptFile(int fd, std::string path);

}  // namespace png2jpg
