#include "scan/scan.h"

namespace png2jpg {

Found FindPng(std::span<const char> text,
              std::span<std::size_t> first) noexcept {
  return FindPngPortable(text, first);
}

Replaced ReplacePngWithJpg(std::span<char> text) noexcept {
  return ReplacePngWithJpgPortable(text);
}

}  // namespace png2jpg
