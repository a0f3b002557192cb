/*
 * Makes ReplacePngWithJpg the portable scan itself, with no processor check.
 */
#include "rewrite/replace.h"

namespace png2jpg {

std::size_t ReplacePngWithJpg(std::span<char> text) noexcept {
  return ReplacePngWithJpgPortable(text);
}

}  // namespace png2jpg
