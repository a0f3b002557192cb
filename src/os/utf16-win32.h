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

/// The UTF-8 form of text that may hold a lone surrogate, as a Windows file
/// name may: each such one is written as if it were a character (the form
/// called WTF-8). Those bytes are not UTF-8, so Utf16FromUtf8 refuses them
/// and whatever is asked of such a name fails, with no other name taken
/// for it. Never fails but for memory.
std::string Wtf8FromUtf16(std::wstring_view text);

}  // namespace png2jpg
