#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace png2jpg {

// The image codecs, one file per platform (codec-posix.cpp: libpng and
// libjpeg-turbo; codec-win32.cpp), behind this header. The decisions about
// which image to convert are convert.cpp's; a codec only decodes, looks at
// every pixel, and encodes.

/// How an image fails to convert, as the reason of a Failure.
enum class ImageFault {
  kDamaged = 1,   // the decoder refused the data
  kBadCrc,        // a chunk's checksum is wrong
  kTruncated,     // the file ends before the image does
  kEncoder,       // the encoder failed
};
std::error_code MakeError(ImageFault fault);

/// Why a decoded PNG is no JPEG: a pixel that is not fully opaque (an alpha
/// below its maximum, or a colour that tRNS makes transparent), or frames
/// of an animation (acTL), or more pixels than may be decoded.
enum class Unfit { kTransparent, kAnimated, kTooLarge };

/// Reads the PNG from its first byte on, in order. Returns how many bytes
/// it gave, 0 at the end; may throw.
class ImageReader {
 public:
  virtual std::size_t Read(unsigned char* data, std::size_t size) = 0;

 protected:
  ~ImageReader() = default;
};

/// Takes the JPEG's bytes, in order; may throw.
class ImageWriter {
 public:
  virtual void Write(const unsigned char* data, std::size_t size) = 0;

 protected:
  ~ImageWriter() = default;
};

/// How the JPEG is encoded, and how large a PNG may be decoded.
struct JpegSettings {
  int quality = 85;  // 1 to 100
  std::uint64_t max_pixels = 100'000'000;
};

/// Decodes the PNG that `in` reads, and encodes it as a JPEG into `out`:
/// progressive, chroma 4:2:0, optimised Huffman tables, 16-bit samples rounded
/// to 8, grey kept grey, a palette made RGB, the ICC profile (iCCP) and the
/// Exif data (eXIf, as far as it comes before the image data) carried. Decodes
/// row by row, but an interlaced PNG, which is held whole; an image over
/// `max_pixels` is unfit before a pixel is decoded, and the decoder's own
/// limits are set to match. Where the image is unfit for a JPEG it says why,
/// and what `out` took by then is no image. Reads the PNG to its end, so that a
/// damaged chunk after the pixels fails too. Throws a Failure of "png_read"
/// or "jpeg_write" on `path` (ImageFault), or what `in` or `out` threw.
std::optional<Unfit> PngToJpeg(ImageReader& in, ImageWriter& out,
                               const JpegSettings& settings,
                               const std::string& path);

}  // namespace png2jpg
