/*
 * Creates, renames and deletes files by full path, each put in extended-length form first so that
 * Windows takes its names literally; failures throw with `path` in the message.
 */
#include "os/new_file-win32.h"

#include <windows.h>

#include "os/error.h"
#include "os/file-win32.h"
#include "os/long_path-win32.h"

namespace png2jpg {

std::unique_ptr<File> CreateNewFileAt(const std::wstring& full,
                                      std::string path) {
  const HANDLE handle = CreateFileW(
      ExtendedLengthPath(full).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  return AdoptFile(handle, std::move(path));
}

bool RenameNoReplaceAt(const std::wstring& from, const std::wstring& to,
                       const std::string& path) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and write-through holds the
  // return until the move is on disk.
  if (MoveFileExW(ExtendedLengthPath(from).c_str(),
                  ExtendedLengthPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  const DWORD error = GetLastError();
  // A taken name is an answer, not a failure: `from` keeps its name.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return false;
  }
  ThrowFailure({static_cast<int>(error), std::system_category()},
               "MoveFileExW", path);
}

void RemoveFileAt(const std::wstring& full, const std::string& path) {
  if (!DeleteFileW(ExtendedLengthPath(full).c_str())) {
    ThrowLastError("DeleteFileW", path);
  }
}

}  // namespace png2jpg
