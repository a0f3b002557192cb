#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rewrite/rewrite.h"
#include "scan/scan.h"

namespace png2jpg {

/// One occurrence as a text form writes it, and the bytes of it that change.
struct Form {
  std::string_view occurrence;  // ".png" in this form, lower-case
  std::size_t change_at;        // where in it the changed bytes start
  std::string_view before;      // the bytes there now, lower-case
  std::string_view after;       // and what they become
  std::string_view flips;       // what a change does to each byte, in any case
};

inline constexpr char kByteFlips[] = {kToJ, kToP};
inline constexpr char kUtf16Flips[] = {kToJ, 0, kToP};
inline constexpr Form kBytesForm{
    std::string_view(".png", 4), 1, std::string_view("pn", 2),
    std::string_view("jp", 2), std::string_view(kByteFlips, 2)};
inline constexpr Form kUtf16LeForm{
    std::string_view(".\0p\0n\0g\0", 8), 2, std::string_view("p\0n", 3),
    std::string_view("j\0p", 3), std::string_view(kUtf16Flips, 3)};
inline constexpr Form kUtf16BeForm{
    std::string_view("\0.\0p\0n\0g", 8), 3, std::string_view("p\0n", 3),
    std::string_view("j\0p", 3), std::string_view(kUtf16Flips, 3)};

/// What a run wrote, as forms whose change puts back what they find: the
/// same bytes flip, the other way (--undo).
inline constexpr Form kUndoBytesForm{
    std::string_view(".jpg", 4), 1, std::string_view("jp", 2),
    std::string_view("pn", 2), std::string_view(kByteFlips, 2)};
inline constexpr Form kUndoUtf16LeForm{
    std::string_view(".\0j\0p\0g\0", 8), 2, std::string_view("j\0p", 3),
    std::string_view("p\0n", 3), std::string_view(kUtf16Flips, 3)};
inline constexpr Form kUndoUtf16BeForm{
    std::string_view("\0.\0j\0p\0g", 8), 3, std::string_view("j\0p", 3),
    std::string_view("p\0n", 3), std::string_view(kUtf16Flips, 3)};

/// An occurrence that starts in a piece ends at most this far beyond it (7
/// in UTF-16, 3 in bytes), so each piece is read with this many bytes of
/// the next: its window.
inline constexpr std::size_t kLookahead = kUtf16LeForm.occurrence.size() - 1;

/// The longest change of any form.
inline constexpr std::size_t kMostChange = 3;

/// The page that a file system reserves space for, and cuts a long write
/// between, wherever a write needs new space; larger blocks are whole pages.
inline constexpr std::uint64_t kPageSize = 4096;

/// The form of a file's occurrences, as its first bytes tell (TextForm),
/// and the form of what a run wrote in their place.
const Form& FormOf(TextForm form);
const Form& UndoFormOf(TextForm form);
TextForm FormOfStart(std::span<const char> start);

/// Whether `bytes` are `pattern` (lower-case), each letter in either case
/// where `letter_case` allows that, every other byte as it is.
inline bool Matches(std::string_view bytes, std::string_view pattern,
                    Case letter_case) {
  if (letter_case == Case::kExact) return bytes == pattern;
  if (bytes.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool letter = pattern[i] >= 'a' && pattern[i] <= 'z';
    const char fold = letter ? static_cast<char>(letter_case) : '\0';
    if (static_cast<char>(bytes[i] | fold) != pattern[i]) return false;
  }
  return true;
}

/// Changes the bytes of a change in place, old to new or new to old: each
/// flips the same bits in either case of its letter.
inline void Flip(std::span<char> bytes, const Form& form) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= form.flips[i];
}

}  // namespace png2jpg
