#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/codec.h"

namespace png2jpg {

// A walk of a PNG's chunks, for a codec whose decoder does not tell, or
// does not check alike everywhere, what makes an image unfit or damaged.

/// What the walk learns of a PNG, and the PNG that a decoder is given:
/// the signature, the header, the palette and its transparency, the ICC
/// profile, the image data and the end, the chunks as they were. The rest
/// (text, times, gamma) is checked and left out, so that what is held is
/// bounded by the image's own size.
struct WalkedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned depth = 0;
  unsigned colour = 0;  // PNG's colour type
  std::vector<unsigned char> bytes;
  /// Whether tRNS makes one grey or RGB colour transparent, and that
  /// colour as 16-bit samples, red, green and blue (all three the grey).
  /// A palette's transparency is its decoder's, in the palette's alpha.
  bool keyed = false;
  std::array<unsigned, 3> key{};
  /// eXIf's data where it comes before the image data (a TIFF header and
  /// its IFDs), and its orientation, 1 to 8, or 0 where it has none.
  std::vector<unsigned char> exif;
  unsigned orientation = 0;
};

/// Reads the PNG from `in` to its IEND, checking each chunk's CRC, into
/// `png`. Where the header shows more pixels than settings.max_pixels, or
/// a chunk before the image data is acTL, says so before reading on.
/// Throws a Failure of "png_read" on `path` (ImageFault) where the data
/// are no PNG's, are damaged or end early, or what `in` threw.
std::optional<Unfit> WalkPng(ImageReader& in, const JpegSettings& settings,
                             const std::string& path, WalkedPng& png);

}  // namespace png2jpg
