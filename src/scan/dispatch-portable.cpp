/*
 * Forwards both scans straight to the portable forms, eight positions per step, with no processor
 * check at run time.
 */
#include "scan/scan.h"

namespace png2jpg {

Found FindPng(std::span<const char> text, std::span<std::size_t> first,
              Case letter_case) noexcept {
  return FindPngPortable(text, first, letter_case);
}

Replaced ReplacePngWithJpg(std::span<char> text, Case letter_case) noexcept {
  return ReplacePngWithJpgPortable(text, letter_case);
}

}  // namespace png2jpg
