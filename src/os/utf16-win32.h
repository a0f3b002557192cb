#pragma once

#include <string>
#include <string_view>

namespace png2jpg {

// Paths and texts stay UTF-8 inside the program; they cross into UTF-16
// only at the Windows calls. Both throw std::system_error on text that does
// not convert exactly, so a name is never silently altered.
std::wstring Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::wstring_view text);

/// The same as Utf16FromUtf8, for text that may not convert: false then.
bool TryUtf16FromUtf8(std::string_view text, std::wstring& wide);

}  // namespace png2jpg
