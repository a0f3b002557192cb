#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace png2jpg {

// A plain Win32 path is rewritten before it is opened: a trailing dot or
// blank of a name is dropped, a device's name (CON, NUL, AUX.html) opens
// the device, and below MAX_PATH (260, the terminating NUL included) is all
// it may be. The extended-length form, "\\?\" before a full path, is taken
// literally and opens at any length, so every path here is opened in it.

/// The path made absolute and taken literally, as the "\\?\" form takes it:
/// '/' read as '\', empty and "." names dropped, ".." taking off the name
/// before it (never the root), and every other name kept as it is, a
/// trailing dot or blank and a device's name too. A relative path is taken
/// from the current folder (of its drive, for "C:name"); one in "\\?\" or
/// "\\.\" form is returned as it is. Throws std::system_error.
std::wstring FullPath(std::wstring_view path);

/// A full path in the form that Windows takes literally and opens at any
/// length: with the "\\?\" prefix, or "\\?\UNC\" in place of the "\\" of
/// \\server\share; as it is when already in "\\?\" or "\\.\" form.
std::wstring ExtendedLengthPath(std::wstring_view full_path);

/// What CreateFileW is given for path: the extended-length form of its full
/// path (FullPath), so that the file opened is the one named.
std::wstring PathToOpen(std::wstring_view path);

/// Whether a plain Win32 path would name the file or folder `name` as it
/// is: not for a name that holds a character Windows keeps out of names
/// ('\', '/', ':', '*', '?', '"', '<', '>', '|' or a control character),
/// that ends in a dot or a blank, or that is a device's (CON, PRN, AUX, NUL,
/// COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$, in any case, also with an
/// extension or blanks before it), nor for "", "." or "..".
bool IsLiteralName(std::wstring_view name);

/// Whether path names an existing file or folder, as `attributes_of`
/// (GetFileAttributesW, or a stand-in) says when asked with the path in the
/// form that opens at any length. An empty path names none.
bool NamesAFileOrFolder(
    const std::wstring& path,
    const std::function<std::uint32_t(const wchar_t*)>& attributes_of);

}  // namespace png2jpg
