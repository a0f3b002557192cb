#pragma once

#include <cstddef>
#include <span>

namespace png2jpg {

// Both operations look for ".png" wherever it stands, exactly or (with
// Case::kAny) in any case of its letters; bytes are bytes, no encoding is
// assumed. Occurrences cannot
// overlap, and ".jpg" never forms a new one, so one pass finds them all.
// Each uses the widest scan that the processor has; the Portable forms need
// nothing beyond 64-bit integers and serve where there is no wider scan.

/// Which ".png" a scan finds: exactly that, or its letters in any case
/// (".PNG", ".Png", ".pNg"). The value is the bit that tells an ASCII
/// letter's cases apart, which a scan sets in the bytes where a letter must
/// stand; the '.' is matched as it is.
enum class Case : unsigned char { kExact = 0, kAny = 0x20 };

/// What a find saw: `count` occurrences, the last of them at `last` (0 when
/// there is none), and the sum of all their positions.
struct Found {
  std::size_t count = 0;
  std::size_t last = 0;
  std::size_t position_sum = 0;
};

/// Finds the occurrences in text. The positions of the first ones, as many
/// as `first` holds, go into `first` in order; the rest are counted only.
Found FindPng(std::span<const char> text, std::span<std::size_t> first,
              Case letter_case = Case::kExact) noexcept;
Found FindPngPortable(std::span<const char> text, std::span<std::size_t> first,
                      Case letter_case = Case::kExact) noexcept;

/// What a replace changed: `count` occurrences, all of them inside the bytes
/// [begin, end) of the text, and the sum of their positions, as a find
/// would say. All are 0 when nothing changed.
struct Replaced {
  std::size_t count = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t position_sum = 0;
};

/// Overwrites every ".png" in text with ".jpg", in place, each letter in the
/// case it had (".PNG" becomes ".JPG", ".Png" ".Jpg"). Only the middle two
/// bytes of each change ("pn" becomes "jp"), so begin is the position of the
/// first occurrence plus 1 and end that of the last plus 3.
Replaced ReplacePngWithJpg(std::span<char> text,
                           Case letter_case = Case::kExact) noexcept;
Replaced ReplacePngWithJpgPortable(std::span<char> text,
                                   Case letter_case = Case::kExact) noexcept;

/// What a change does to each of the two bytes it changes, in either case:
/// 'p' ^ 'j' is 'P' ^ 'J', and 'n' ^ 'p' is 'N' ^ 'P'.
inline constexpr char kToJ = 'p' ^ 'j';
inline constexpr char kToP = 'n' ^ 'p';

/// The byte order of UTF-16 text.
enum class Utf16Order { kLittleEndian, kBigEndian };

/// Finds ".png" written in UTF-16 of that order, two bytes a character
/// (".\0p\0n\0g\0" little-endian, "\0.\0p\0n\0g" big-endian), only where a
/// character starts: at the even positions of text, which the caller aligns
/// to the text's first character. As FindPng otherwise. The portable scan
/// serves every processor: UTF-16 pages are rare and small.
Found FindPng16(std::span<const char> text, std::span<std::size_t> first,
                Utf16Order order, Case letter_case = Case::kExact) noexcept;

}  // namespace png2jpg
