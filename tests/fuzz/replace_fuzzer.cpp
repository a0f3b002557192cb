// Checks both scans of the replace against a plain reference on arbitrary
// bytes: the same length, no ".png" left, and nothing else changed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rewrite/replace.h"

namespace {

std::string Reference(std::string text, std::size_t& count) {
  count = 0;
  for (std::size_t at = 0; at + 4 <= text.size();) {
    if (text.compare(at, 4, ".png") == 0) {
      text.replace(at, 4, ".jpg");
      ++count;
      at += 4;
    } else {
      ++at;
    }
  }
  return text;
}

void Check(std::size_t (*replace)(std::span<char>) noexcept,
           const std::string& input) {
  std::size_t expected_count = 0;
  const std::string expected = Reference(input, expected_count);
  std::string text = input;
  const std::size_t count = replace(text);
  if (text.size() != input.size() || text != expected ||
      count != expected_count || text.find(".png") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(&png2jpg::ReplacePngWithJpg, input);
  Check(&png2jpg::ReplacePngWithJpgPortable, input);
  return 0;
}
