// Checks both scans of the replace against a plain reference on arbitrary
// bytes: the same length, no ".png" left, nothing else changed, and the
// find's count, positions and their sum, and the replace's sum.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plain_replace.h"
#include "scan/scan.h"

namespace {

// Takes the text by value and swaps in place, so the caller's input stays as it was. Offsets are
// those of the dot: "a.png.png" matches at 1 and 5, giving count 2 and sum 6.
std::string Reference(std::string text, std::size_t& count, std::size_t& sum) {
  count = 0;
  sum = 0;
  // Adding to at, rather than taking 4 from the size, keeps inputs shorter than four bytes from
  // wrapping the unsigned size.
  for (std::size_t at = 0; at + 4 <= text.size();) {
    if (text.compare(at, 4, ".png") == 0) {
      text.replace(at, 4, ".jpg");
      ++count;
      sum += at;
      at += 4;
    } else {
      ++at;
    }
  }
  return text;
}

using Replace = png2jpg::Replaced (*)(std::span<char>, png2jpg::Case) noexcept;
using Find = png2jpg::Found (*)(std::span<const char>, std::span<std::size_t>,
                                png2jpg::Case) noexcept;

// Only the text has a reference here; count and sum are held against each other, find against
// replace. The find gets room for a single position, which must not limit its count.
void CheckAnyCase(Replace replace, Find find, const std::string& input) {
  std::string text = input;
  const png2jpg::Replaced replaced = replace(text, png2jpg::Case::kAny);
  std::size_t first[1] = {};
  const png2jpg::Found found =
      find(input, std::span<std::size_t>(first), png2jpg::Case::kAny);
  if (text != png2jpg::AnyCaseReference(input) ||
      found.count != replaced.count ||
      found.position_sum != replaced.position_sum) {
    std::abort();
  }
}

void Check(Replace replace_in, Find find_in, const std::string& input) {
  const auto replace = [&](std::span<char> text) {
    return replace_in(text, png2jpg::Case::kExact);
  };
  const auto find = [&](std::span<const char> text,
                        std::span<std::size_t> first) {
    return find_in(text, first, png2jpg::Case::kExact);
  };
  std::size_t expected_count = 0;
  std::size_t expected_sum = 0;
  const std::string expected = Reference(input, expected_count, expected_sum);
  // Room for four positions only, while the count, the sum and the last position must still cover
  // the whole input.
  std::size_t first[4] = {};
  const png2jpg::Found found = find(input, std::span<std::size_t>(first));
  std::string text = input;
  const png2jpg::Replaced replaced = replace(text);
  if (text.size() != input.size() || text != expected ||
      replaced.count != expected_count || found.count != expected_count ||
      replaced.position_sum != expected_sum ||
      found.position_sum != expected_sum ||
      text.find(".png") != std::string::npos) {
    std::abort();
  }
  // With no match there is no position to look at, so the checks below would have nothing to stand
  // on.
  if (expected_count == 0) return;
  // Where the find says, and nothing changed outside what the replace says.
  for (std::size_t i = 0; i < std::min<std::size_t>(expected_count, 4); ++i) {
    if (input.compare(first[i], 4, ".png") != 0) std::abort();
  }
  // The replaced range spans just the bytes that change, since the dot and the 'g' stay. For
  // "a.png" first[0] and last are 1, so begin is 2 and end is 4, around "pn".
  if (input.compare(found.last, 4, ".png") != 0 ||
      input.find(".png", found.last + 1) != std::string::npos ||
      replaced.begin != first[0] + 1 || replaced.end != found.last + 3 ||
      input.compare(0, replaced.begin, text, 0, replaced.begin) != 0 ||
      input.compare(replaced.end, std::string::npos, text, replaced.end,
                    std::string::npos) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Both scans get the same untouched input, so a failure in only one of them points at that scan.
  Check(&png2jpg::ReplacePngWithJpg, &png2jpg::FindPng, input);
  Check(&png2jpg::ReplacePngWithJpgPortable, &png2jpg::FindPngPortable, input);
  CheckAnyCase(&png2jpg::ReplacePngWithJpg, &png2jpg::FindPng, input);
  CheckAnyCase(&png2jpg::ReplacePngWithJpgPortable, &png2jpg::FindPngPortable,
               input);
  return 0;
}
