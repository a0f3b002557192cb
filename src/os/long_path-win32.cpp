#include "os/long_path-win32.h"

#include <windows.h>

#include <array>

#include "os/error.h"
#include "os/utf16-win32.h"

namespace png2jpg {
namespace {

bool IsExtendedOrDevice(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// "C:\..." or "\\server\share\...": a path that needs no current folder.
bool IsAbsolute(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return true;
  }
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' &&
         IsSeparator(path[2]);
}

// What GetFullPathNameW makes of a path, used only for a current folder:
// ".", "\" (the current drive's root) and "C:" (drive C's current folder).
std::wstring SystemFullPath(std::wstring_view path) {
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

// Where the root of a full path ends, past its separator: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\".
std::size_t RootEnd(std::wstring_view full) {
  std::size_t at = 0;
  int names = 1;  // "C:"
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    at = 8;
    names = 2;
  } else if (IsExtendedOrDevice(full)) {
    at = 4;
  } else if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
    at = 2;
    names = 2;
  }
  for (; names > 0; --names) {
    while (at < full.size() && !IsSeparator(full[at])) ++at;
    if (at < full.size()) ++at;
  }
  return at;
}

// An absolute path with its "." and ".." resolved and empty names dropped,
// every other name as it is.
std::wstring Resolved(std::wstring_view absolute) {
  const std::size_t root_end = RootEnd(absolute);
  std::wstring full(absolute.substr(0, root_end));
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  if (full.back() != L'\\') full += L'\\';  // "\\server\share" alone
  const std::size_t root = full.size();
  for (std::size_t start = root_end; start < absolute.size();) {
    std::size_t end = start;
    while (end < absolute.size() && !IsSeparator(absolute[end])) ++end;
    const std::wstring_view name = absolute.substr(start, end - start);
    if (name == L"..") {
      if (full.size() > root) {
        full.erase(full.find_last_of(L'\\', full.size() - 2) + 1);
      }
    } else if (!name.empty() && name != L".") {
      full += name;
      full += L'\\';
    }
    start = end + 1;
  }
  if (full.size() > root) full.pop_back();
  return full;
}

wchar_t Upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool IsDeviceName(std::wstring_view name) {
  // What counts is the name before its first dot, without the blanks at its
  // end: "aux.html" and "con .txt" are devices too.
  std::wstring_view stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  std::wstring upper(stem);
  for (wchar_t& c : upper) c = Upper(c);
  constexpr std::array<std::wstring_view, 6> kNames = {
      L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const std::wstring_view device : kNames) {
    if (upper == device) return true;
  }
  // COM0 to COM9 and LPT0 to LPT9, and the superscript digits 1, 2 and 3
  // that Windows takes for them as well.
  if (upper.size() != 4 ||
      !(upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    return false;
  }
  const wchar_t digit = upper[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' ||
         digit == L'\u00b2' || digit == L'\u00b3';
}

}  // namespace

std::wstring FullPath(std::wstring_view path) {
  if (IsExtendedOrDevice(path)) return std::wstring(path);
  if (path.empty()) {
    ThrowFailure({ERROR_INVALID_NAME, std::system_category()},
                 "GetFullPathNameW", {});
  }
  if (IsAbsolute(path)) return Resolved(path);
  // Relative: from the current folder the system keeps, of the drive named
  // or of the current one.
  std::wstring base;
  std::wstring_view rest = path;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    base = SystemFullPath(path.substr(0, 2));
    rest.remove_prefix(2);
  } else if (IsSeparator(path[0])) {
    base = SystemFullPath(L"\\");
    rest.remove_prefix(1);
  } else {
    base = SystemFullPath(L".");
  }
  base += L'\\';
  base += rest;
  return Resolved(base);
}

std::wstring ExtendedLengthPath(std::wstring_view full_path) {
  if (IsExtendedOrDevice(full_path)) return std::wstring(full_path);
  if (full_path.starts_with(L"\\\\")) {
    return L"\\\\?\\UNC\\" + std::wstring(full_path.substr(2));
  }
  return L"\\\\?\\" + std::wstring(full_path);
}

std::wstring PathToOpen(std::wstring_view path) {
  return ExtendedLengthPath(FullPath(path));
}

bool IsLiteralName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.back() == L'.' || name.back() == L' ') return false;
  for (const wchar_t c : name) {
    if (c < 0x20 ||
        std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) {
      return false;
    }
  }
  return !IsDeviceName(name);
}

bool NamesAFileOrFolder(
    const std::wstring& path,
    const std::function<std::uint32_t(const wchar_t*)>& attributes_of) {
  if (path.empty()) return false;
  const std::uint32_t attributes = attributes_of(PathToOpen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES;
}

}  // namespace png2jpg
