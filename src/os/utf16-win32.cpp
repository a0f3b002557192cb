/*
 * Converts text between UTF-8 and UTF-16 at the border to Windows calls. The strict conversions
 * ask the system twice, first for the length and then for the text, and refuse malformed input by
 * throwing or, in the Try form, by returning false. The lenient one encodes by hand, since the
 * system's strict conversion would refuse a lone surrogate.
 */
#include "os/utf16-win32.h"

#include <windows.h>

#include <climits>
#include <cstdint>

#include "os/error.h"

namespace png2jpg {
namespace {

int CheckedLength(std::size_t size) {
  // The conversion calls take the length as an int, where a narrowed size could turn negative, and
  // -1 would mean "up to the terminating null".
  if (size > INT_MAX) {
    ThrowFailure(std::make_error_code(std::errc::value_too_large), "convert",
                 {});
  }
  return static_cast<int>(size);
}

}  // namespace

std::wstring Utf16FromUtf8(std::string_view text) {
  // The call fails on a length of 0, so empty text must be answered before it.
  if (text.empty()) return {};
  const int size = CheckedLength(text.size());
  const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                       text.data(), size, nullptr, 0);
  if (wide == 0) ThrowLastError("MultiByteToWideChar", text);
  std::wstring result(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                      result.data(), wide);
  return result;
}

bool TryUtf16FromUtf8(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int size = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                        text.data(), size, nullptr, 0);
  // Malformed text ends here, with `wide` left empty by the clear above.
  if (count == 0) return false;
  wide.resize(static_cast<std::size_t>(count));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                             wide.data(), count) == count;
}

std::string Utf8FromUtf16(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = CheckedLength(text.size());
  const int narrow =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                          nullptr, 0, nullptr, nullptr);
  if (narrow == 0) ThrowLastError("WideCharToMultiByte", {});
  std::string result(static_cast<std::size_t>(narrow), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                      result.data(), narrow, nullptr, nullptr);
  return result;
}

std::string Wtf8FromUtf16(std::wstring_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::uint32_t code = text[at];
    // Only a high surrogate directly followed by a low one is joined; a lone one keeps its value
    // and takes the three-byte form below, so 0xd800 becomes ed a0 80.
    if (code >= 0xd800 && code <= 0xdbff && at + 1 < text.size() &&
        text[at + 1] >= 0xdc00 && text[at + 1] <= 0xdfff) {
      // For example, d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600, written below as f0 9f 98
      // 80.
      code = 0x10000 + ((code - 0xd800) << 10) + (text[at + 1] - 0xdc00u);
      ++at;
    }
    if (code < 0x80) {
      result += static_cast<char>(code);
    } else if (code < 0x800) {
      result += static_cast<char>(0xc0 | code >> 6);
      result += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      result += static_cast<char>(0xe0 | code >> 12);
      result += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      result += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      result += static_cast<char>(0xf0 | code >> 18);
      result += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      result += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      result += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return result;
}

}  // namespace png2jpg
