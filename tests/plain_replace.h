#pragma once

#include <string>

namespace png2jpg {

/// The replace in any case of the letters, as plainly as it can be written:
/// every ".png", ".PNG", ".Png"... becomes ".jpg", ".JPG", ".Jpg"..., each
/// letter keeping its case. What the tests compare the fast forms with.
inline std::string AnyCaseReference(std::string text) {
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  for (std::size_t at = 0; at + 4 <= text.size(); ++at) {
    if (text[at] == '.' && lower(text[at + 1]) == 'p' &&
        lower(text[at + 2]) == 'n' && lower(text[at + 3]) == 'g') {
      text[at + 1] = text[at + 1] == 'p' ? 'j' : 'J';
      text[at + 2] = text[at + 2] == 'n' ? 'p' : 'P';
      at += 3;
    }
  }
  return text;
}

}  // namespace png2jpg
