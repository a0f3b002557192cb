// Checks the whole rewrite on an in-memory file built from the input
// against the replace as plainly as it can be written: its first bytes pick
// the piece size (small, or about a page), how many bytes each read and
// write moves, whether the file is held exclusively and for how many
// writes, and how far into the rest a page edge falls; the rest is the
// file's content, after filler up to that edge.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "fake_file.h"
#include "rewrite/rewrite.h"

namespace {

// In bytes, or character by character after a UTF-16 byte-order mark.
std::string Expected(std::string text) {
  const bool le = text.starts_with("\xff\xfe");
  const bool be = text.starts_with("\xfe\xff");
  if (le || be) {
    const std::string png =
        le ? std::string(".\0p\0n\0g\0", 8) : std::string("\0.\0p\0n\0g", 8);
    const std::string jpg =
        le ? std::string(".\0j\0p\0g\0", 8) : std::string("\0.\0j\0p\0g", 8);
    for (std::size_t at = 0; at + 8 <= text.size(); at += 2) {
      if (text.compare(at, 8, png) == 0) text.replace(at, 8, jpg);
    }
    return text;
  }
  for (std::size_t at = 0; at + 4 <= text.size();) {
    if (text.compare(at, 4, ".png") == 0) {
      text.replace(at, 4, ".jpg");
      at += 4;
    } else {
      ++at;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 4) return 0;
  constexpr std::size_t kPage = png2jpg::FakeFile::kPage;
  // Where the page edge falls, for a quarter of the inputs (0: no filler).
  const std::size_t edge = data[3] < 192 ? 0 : 4 * (data[3] - 192) + 1;
  // Behind the filler, pieces that end on page edges or near them, few
  // enough a file that each input stays quick.
  const std::size_t scale = edge == 0 ? 1 : 16;
  const std::size_t piece = data[0] < 192 ? scale * (1 + data[0] % 64)
                                          : kPage - 96 + 3 * (data[0] - 192);
  const std::size_t most = data[1] % 17;
  const bool hold = (data[2] & 1) != 0;
  const std::size_t lasts = data[2] >> 1;  // 127: for ever
  const std::string text =
      std::string(edge == 0 ? 0 : kPage - edge, 'x') +
      std::string(reinterpret_cast<const char*>(data) + 4, size - 4);
  png2jpg::FakeFile file(text);
  file.most_per_call =
      most == 0 ? std::numeric_limits<std::size_t>::max() : most;
  file.grant_hold = hold;
  if (lasts < 127) file.hold_lasts = lasts;
  png2jpg::RewriteOpenFile(file, piece);
  if (file.content != Expected(text) || !file.closed || file.held) std::abort();
  return 0;
}
