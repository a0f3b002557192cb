#include "convert/png_walk.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "os/error.h"

namespace png2jpg {
namespace {

constexpr unsigned char kSignature[] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1a, '\n'};
// The largest ancillary chunk that is read into memory: an ICC profile,
// the Exif data.
constexpr std::uint32_t kMostChunk = std::uint32_t{16} << 20;
// Chunks are read this many bytes at a time.
constexpr std::uint32_t kPiece = std::uint32_t{64} << 10;

std::uint32_t BigEndian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The CRC-32 of PNG's chunks, by a table of each byte's remainder.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

std::uint32_t Crc(std::uint32_t crc, const unsigned char* data,
                  std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    crc = kCrcTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }
  return crc;
}

[[noreturn]] void Fail(ImageFault fault, const std::string& path) {
  ThrowFailure(MakeError(fault), "png_read", path);
}

void ReadExactly(ImageReader& in, unsigned char* data, std::size_t size,
                 const std::string& path) {
  while (size > 0) {
    const std::size_t got = in.Read(data, size);
    if (got == 0) Fail(ImageFault::kTruncated, path);
    data += got;
    size -= got;
  }
}

bool IsColourAndDepth(unsigned colour, unsigned depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 ||
             depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
  }
  return false;
}

// The most image data that a PNG of this frame needs: its rows with their
// filter bytes (and those of interlacing's passes), as deflate's stored
// blocks at worst, and room to spare. More is no image of this size.
std::uint64_t MostImageData(const WalkedPng& png) {
  static constexpr unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t bits =
      std::uint64_t{png.width} * kChannels[png.colour] * png.depth;
  const std::uint64_t raw =
      png.height * ((bits + 7) / 8 + 1) + 4 * std::uint64_t{png.height} + 64;
  return raw + raw / 8 + (std::uint64_t{1} << 20);
}

// Exif's orientation (tag 274 of the first IFD), or 0.
unsigned OrientationOf(const std::vector<unsigned char>& exif) {
  const std::size_t size = exif.size();
  if (size < 8) return 0;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return 0;
  const auto u16 = [&](std::size_t at) -> unsigned {
    return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
  };
  const auto u32 = [&](std::size_t at) -> std::size_t {
    return little ? std::size_t{u16(at)} | std::size_t{u16(at + 2)} << 16
                  : std::size_t{u16(at)} << 16 | u16(at + 2);
  };
  const std::size_t ifd = u32(4);
  if (ifd > size - 2) return 0;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= size; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (u16(entry) == 274 && u16(entry + 2) == 3 && u32(entry + 4) >= 1) {
      const unsigned value = u16(entry + 8);
      return value >= 1 && value <= 8 ? value : 0;
    }
  }
  return 0;
}

// Takes in the header's and the transparency's facts. False where the
// header is no PNG's.
bool ReadHeader(const unsigned char* data, WalkedPng& png) {
  png.width = BigEndian(data);
  png.height = BigEndian(data + 4);
  png.depth = data[8];
  png.colour = data[9];
  return png.width != 0 && png.height != 0 && png.width <= INT_MAX &&
         png.height <= INT_MAX && IsColourAndDepth(png.colour, png.depth) &&
         data[10] == 0 && data[11] == 0 && data[12] <= 1;
}

// tRNS of a grey or RGB image: the one colour that is transparent. That of
// a palette is the decoder's, in the palette's alpha.
void ReadKey(const unsigned char* data, std::uint32_t length, WalkedPng& png) {
  const unsigned samples = png.colour == 0 ? 1 : 3;
  if (length != 2 * samples) return;
  const unsigned most = (1U << png.depth) - 1;
  for (unsigned c = 0; c < 3; ++c) {
    const unsigned at = 2 * (samples == 1 ? 0 : c);
    const unsigned value = (data[at] << 8 | data[at + 1]) & most;
    png.key[c] = value * 0xffff / most;
  }
  png.keyed = true;
}

}  // namespace

std::optional<Unfit> WalkPng(ImageReader& in, const JpegSettings& settings,
                             const std::string& path, WalkedPng& png) {
  std::vector<unsigned char>& bytes = png.bytes;
  bytes.resize(sizeof kSignature);
  ReadExactly(in, bytes.data(), bytes.size(), path);
  if (!std::equal(bytes.begin(), bytes.end(), std::begin(kSignature))) {
    Fail(ImageFault::kDamaged, path);
  }
  bool header = false, palette = false, transparency = false, profile = false;
  bool image_data = false;
  std::uint64_t data_left = 0;
  std::vector<unsigned char> exif, skipped;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 8);
    ReadExactly(in, &bytes[at], 8, path);
    const std::uint32_t length = BigEndian(&bytes[at]);
    unsigned char type[4];
    std::memcpy(type, &bytes[at + 4], 4);
    const auto is = [&](const char* name) {
      return std::memcmp(type, name, 4) == 0;
    };
    if (length > 0x7fffffff || (!header && !is("IHDR")) ||
        !std::all_of(type, type + 4, [](unsigned char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        })) {
      Fail(ImageFault::kDamaged, path);
    }
    bool keep = false;
    if (is("IHDR")) {
      if (header || length != 13) Fail(ImageFault::kDamaged, path);
      keep = true;
    } else if (is("IDAT")) {
      if (length > data_left) Fail(ImageFault::kDamaged, path);
      data_left -= length;
      keep = image_data = true;
    } else if (is("IEND")) {
      if (!image_data || length != 0) Fail(ImageFault::kDamaged, path);
      keep = true;
    } else if (is("PLTE")) {
      if (palette || image_data || length % 3 != 0 || length > 768) {
        Fail(ImageFault::kDamaged, path);
      }
      keep = palette = true;
    } else if (!image_data && is("tRNS")) {
      keep = !transparency && png.colour < 4 && length <= 512;
      transparency = true;
    } else if (!image_data && is("iCCP")) {
      keep = !profile && length <= kMostChunk;
      profile = true;
    }
    const bool read_exif = !image_data && is("eXIf") && length <= kMostChunk;
    // Read a piece at a time, so that what is held grows only with what
    // the file has.
    const bool held = keep || read_exif;
    std::vector<unsigned char>& store = keep        ? bytes
                                        : read_exif ? exif
                                                    : skipped;
    if (!keep) store.clear();
    std::uint32_t crc = Crc(0xffffffff, type, 4);
    for (std::uint32_t left = length; left > 0;) {
      const std::uint32_t piece = std::min<std::uint32_t>(left, kPiece);
      const std::size_t from = held ? store.size() : 0;
      if (store.size() < from + piece) store.resize(from + piece);
      ReadExactly(in, &store[from], piece, path);
      crc = Crc(crc, &store[from], piece);
      left -= piece;
    }
    unsigned char stored[4];
    ReadExactly(in, stored, 4, path);
    if (BigEndian(stored) != (crc ^ 0xffffffff))
      Fail(ImageFault::kBadCrc, path);
    if (keep) {
      bytes.insert(bytes.end(), stored, stored + 4);
    } else {
      bytes.resize(at);
    }
    const unsigned char* data = keep ? &bytes[at + 8] : nullptr;
    if (is("IHDR")) {
      if (!ReadHeader(data, png)) Fail(ImageFault::kDamaged, path);
      header = true;
      // Decided before anything else is read: a small file may stand for
      // an image that would fill the memory.
      if (std::uint64_t{png.width} * png.height > settings.max_pixels) {
        return Unfit::kTooLarge;
      }
      data_left = MostImageData(png);
    } else if (is("IEND")) {
      return std::nullopt;
    } else if (keep && is("tRNS") && png.colour != 3) {
      ReadKey(data, length, png);
    } else if (read_exif) {
      png.orientation = OrientationOf(exif);
      png.exif = std::move(exif);
    } else if (!image_data && is("acTL")) {
      return Unfit::kAnimated;
    }
  }
}

}  // namespace png2jpg
