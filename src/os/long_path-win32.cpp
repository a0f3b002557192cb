#include "os/long_path-win32.h"

#include <windows.h>

#include "os/error.h"
#include "os/utf16-win32.h"

namespace png2jpg {
namespace {

bool IsExtendedOrDevice(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

}  // namespace

std::wstring FullPath(std::wstring_view path) {
  const std::wstring given(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFullPathNameW(
        given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (size == 0) {
      // Read before the conversion of the path, which may overwrite it.
      const auto error = static_cast<int>(GetLastError());
      ThrowFailure({error, std::system_category()}, "GetFullPathNameW",
                   Utf8FromUtf16(path));
    }
    // Too small, it says how much it needs, the NUL included.
    if (size < full.size()) {
      full.resize(size);
      return full;
    }
    full.resize(size);
  }
}

std::wstring ExtendedLengthPath(std::wstring_view full_path) {
  if (full_path.size() < MAX_PATH || IsExtendedOrDevice(full_path)) {
    return std::wstring(full_path);
  }
  if (full_path.starts_with(L"\\\\")) {
    return L"\\\\?\\UNC\\" + std::wstring(full_path.substr(2));
  }
  return L"\\\\?\\" + std::wstring(full_path);
}

bool NamesAFileOrFolder(
    const std::wstring& path,
    const std::function<std::uint32_t(const wchar_t*)>& attributes_of) {
  if (path.empty()) return false;
  const std::uint32_t attributes = attributes_of(PathToOpen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES;
}

std::wstring PathToOpen(std::wstring_view path) {
  if (IsExtendedOrDevice(path)) return std::wstring(path);
  const std::wstring full = FullPath(path);
  return full.size() < MAX_PATH ? std::wstring(path) : ExtendedLengthPath(full);
}

}  // namespace png2jpg
