#pragma once

#include <memory>
#include <string>

#include "os/file.h"

namespace png2jpg {

// New files in a folder, for Folder (dir-win32.cpp): `full` is the entry's
// full path, `path` its path for messages.

/// Folder::CreateNewFile: CREATE_NEW; others may read it meanwhile and
/// nobody may write it, and it may be renamed while it is open.
std::unique_ptr<File> CreateNewFileAt(const std::wstring& full,
                                      std::string path);

/// Folder::RenameNoReplace: MoveFileExW without MOVEFILE_REPLACE_EXISTING,
/// which never takes another file's name.
bool RenameNoReplaceAt(const std::wstring& from, const std::wstring& to,
                       const std::string& path);

/// Folder::RemoveFile: DeleteFileW.
void RemoveFileAt(const std::wstring& full, const std::string& path);

}  // namespace png2jpg
