#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace png2jpg {

// The classic Windows API takes paths shorter than MAX_PATH (260, the
// terminating NUL included). Longer ones open only in the extended-length
// form, "\\?\" before a full path, which Windows then takes literally.

/// The path made absolute by GetFullPathNameW, with Windows' usual rules
/// applied (forward slashes, "." and ".."). Throws std::system_error.
std::wstring FullPath(std::wstring_view path);

/// A full path in the form that opens at any length: as it is when shorter
/// than MAX_PATH or already in "\\?\" or "\\.\" form; otherwise with the
/// "\\?\" prefix, or "\\?\UNC\" in place of the "\\" of \\server\share.
std::wstring ExtendedLengthPath(std::wstring_view full_path);

/// What CreateFileW is given for path: the path as it is where the classic
/// API takes it, else the extended-length form of its full path.
std::wstring PathToOpen(std::wstring_view path);

/// Whether path names an existing file or folder, as `attributes_of`
/// (GetFileAttributesW, or a stand-in) says when asked with the path in the
/// form that opens at any length. An empty path names none.
bool NamesAFileOrFolder(
    const std::wstring& path,
    const std::function<std::uint32_t(const wchar_t*)>& attributes_of);

}  // namespace png2jpg
