#include "rewrite/replace.h"

#include <cstring>

namespace png2jpg {

std::size_t ReplacePngWithJpg(std::span<char> text) noexcept {
  std::size_t count = 0;
  char* next = text.data();
  char* const end = text.data() + text.size();
  // memchr finds the dot at memory speed; only a dot with at least three
  // bytes behind it can start an occurrence, so the last three never do.
  while (end - next >= 4) {
    auto* dot = static_cast<char*>(
        std::memchr(next, '.', static_cast<std::size_t>(end - next - 3)));
    if (dot == nullptr) break;
    if (dot[1] == 'p' && dot[2] == 'n' && dot[3] == 'g') {
      dot[1] = 'j';
      dot[2] = 'p';
      dot[3] = 'g';
      ++count;
      next = dot + 4;  // ".jpg" cannot start or end an occurrence
    } else {
      next = dot + 1;
    }
  }
  return count;
}

}  // namespace png2jpg
