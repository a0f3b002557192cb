#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

// New files in the folder open at `folder`, for Folder (dir-posix.cpp);
// `path` is the entry's path, for messages.

/// Folder::CreateNewFile: O_CREAT | O_EXCL, mode 0666 less the umask.
std::unique_ptr<File> CreateNewFileAt(int folder, const std::string& name,
                                      std::string path);

/// Folder::RenameNoReplace: renameat2 with RENAME_NOREPLACE, or where the
/// file system refuses that flag, a new link and the old name removed.
bool RenameNoReplaceAt(int folder, const std::string& from,
                       const std::string& to, const std::string& path);

/// Folder::RemoveFile: unlinkat.
void RemoveFileAt(int folder, const std::string& name, const std::string& path);

}  // namespace png2jpg
