#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

/// The File of a handle (a HANDLE) that the caller opened; it closes it.
std::unique_ptr<File> AdoptFile(void* handle, std::string path);

/// Which file or folder the handle has open: its volume's serial number
/// and its file ID.
ObjectId IdOfHandle(void* handle, const std::string& path);

}  // namespace png2jpg
