// Checks the whole rewrite on an in-memory file built from the input
// against the replace as plainly as it can be written: its first bytes pick
// the piece size, how many bytes each read and write moves and whether the
// file is held exclusively; the rest is the file's content.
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
  if (size < 3) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t most = data[1] % 17;
  const bool hold = (data[2] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
  png2jpg::FakeFile file(text);
  file.most_per_call =
      most == 0 ? std::numeric_limits<std::size_t>::max() : most;
  file.grant_hold = hold;
  png2jpg::RewriteOpenFile(file, piece);
  if (file.content != Expected(text) || !file.closed || file.held) std::abort();
  return 0;
}
