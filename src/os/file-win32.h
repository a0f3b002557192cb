#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

/// The File of a handle (a HANDLE) that the caller opened; it closes it.
std::unique_ptr<File> AdoptFile(void* handle, std::string path);

/// Fails, as an open for writing would, where the file at the Win32 path
/// `wide` is marked read-only or is gone; `path` is its name for messages.
void CheckNotReadOnly(const std::wstring& wide, const std::string& path);

/// Which file or folder the handle has open: its volume's serial number
/// and its file ID.
ObjectId IdOfHandle(void* handle, const std::string& path);

}  // namespace png2jpg
