// The codec of the Windows Imaging Component on PNG images made here, of
// every kind: what each becomes, and the JPEG as WIC's own decoder reads it.
#include <gtest/gtest.h>
#include <wincodec.h>
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/codec.h"
#include "convert/com-win32.h"
#include "os/error.h"

namespace png2jpg {
namespace {

using Bytes = std::vector<unsigned char>;

// 96 by 64 is a whole number of 16 by 16 blocks, the unit of a JPEG with chroma at half
// resolution, so no edge block needs filling up.
constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;
// The pixel that the cases of transparency make not fully opaque.
constexpr std::uint32_t kSpotX = 5;
// An odd row belongs to Adam7's seventh pass, so in an interlaced image the spot is met only by a
// reader that goes through the last pass.
constexpr std::uint32_t kSpotY = 5;

// Most significant byte first, the order of PNG's numbers and of the checksum that ends a zlib
// stream; deflate's own lengths go the other way, see Zlib.
void Put32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<unsigned char>(value >> shift));
  }
}

// PNG's CRC, a bit at a time: 0 - (crc & 1) is all ones where the lowest bit is set and zero
// otherwise, so the polynomial is mixed in without a branch. The register starts as all ones and
// is inverted at the end, both of which PNG demands.
std::uint32_t Crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

// Appends one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers the type too, hence `at` is taken after the length is written. A chunk is thus 12 bytes
// longer than its data: IHDR's 13 bytes make 25, which DamagedDataFailNamed counts on. `type`
// needs four characters.
void PutChunk(Bytes& png, const char* type, const Bytes& data) {
  Put32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Put32(png, Crc32(&png[at], png.size() - at));
}

// A zlib stream of deflate's stored blocks.
Bytes Zlib(const Bytes& data) {
  // Deflate with a 32 KiB window and no preset dictionary. The two bytes read as one number must
  // divide by 31, and do: 0x7801 is 31 * 991.
  Bytes stream = {0x78, 0x01};
  // 65535 is the most that a stored block's 16-bit length can hold. The test for at == 0 gives
  // empty data one empty block, since a stream needs a final block.
  for (std::size_t at = 0; at == 0 || at < data.size(); at += 65535) {
    const std::size_t size = std::min<std::size_t>(65535, data.size() - at);
    const auto length = static_cast<std::uint16_t>(size);
    // The block's header: the lowest bit marks the last block, the two above it are 0 for
    // "stored", and the rest of the byte is padding.
    stream.push_back(at + size == data.size() ? 1 : 0);
    // The length and then its complement, each low byte first; a decoder checks one against the
    // other.
    for (const unsigned value : {unsigned{length}, unsigned{length} ^ 0xffff}) {
      stream.push_back(static_cast<unsigned char>(value & 0xff));
      stream.push_back(static_cast<unsigned char>(value >> 8));
    }
    stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  // Adler-32 over the data as they were before deflate: a is 1 plus the sum of the bytes, b the
  // sum of a's values, both modulo 65521. The single byte 1 gives a = 2 and b = 2, stored as
  // 0x00020002.
  std::uint32_t a = 1, b = 0;
  for (const unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(stream, b << 16 | a);
  return stream;
}

// What a case changes of its image.
enum class Tweak {
  kNone,
  kSpot,            // the spot's alpha one below the maximum
  kKeySpot,         // tRNS names the spot's colour
  kKeyElse,         // tRNS names a colour that no pixel has
  kPaletteSpot,     // tRNS makes the spot's palette entry transparent
  kPaletteOpaque,   // tRNS gives every palette entry full alpha
  kAnimated,        // acTL
  kProfileAndExif,  // iCCP and eXIf
};

// One image to make and what must come of it. MakePng builds the file from these fields, and Shown
// works out from the same fields what its JPEG should look like.
struct Case {
  const char* what;
  unsigned colour;  // PNG's colour type
  unsigned depth;
  bool interlaced;
  Tweak tweak;
  // Empty where the image must convert, otherwise the reason for which it must be refused.
  std::optional<Unfit> unfit;
};

// Samples per pixel, indexed by colour type, so `colour` must not exceed 6. PNG has no types 1 and
// 5, hence their zeros; a palette image (3) has one sample, the index.
unsigned Channels(unsigned colour) {
  static constexpr unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  return kChannels[colour];
}

// A smooth image, as photographs are: each channel in [0.1, 0.9].
double Smooth(std::uint32_t x, std::uint32_t y, unsigned channel) {
  // The channel shifts both waves, so the channels differ from each other, and a mix-up of red and
  // blue would show in the PSNR.
  return 0.5 + 0.2 * std::sin(x / 9.0 + channel) +
         0.2 * std::cos(y / 7.0 + x / 23.0 + 2.0 * channel);
}

// The samples of one pixel, in the case's depth: the colour's (or the
// palette index), then the alpha.
std::vector<unsigned> Pixel(const Case& c, std::uint32_t x, std::uint32_t y) {
  // The largest sample of the depth: 3 for 2 bits, 255 for 8, 65535 for 16.
  const unsigned most = (1U << c.depth) - 1;
  const unsigned colours = c.colour == 4 || c.colour == 6
                               ? Channels(c.colour) - 1
                               : Channels(c.colour);
  std::vector<unsigned> samples;
  for (unsigned channel = 0; channel < colours; ++channel) {
    samples.push_back(
        static_cast<unsigned>(std::lround(Smooth(x, y, channel) * most)));
  }
  if (colours != Channels(c.colour)) {
    // In 16 bits this is 65534, or 0xfffe, whose high byte is 0xff: a check that cut alpha to 8
    // bits first would take the spot for opaque.
    samples.push_back(c.tweak == Tweak::kSpot && x == kSpotX && y == kSpotY
                          ? most - 1
                          : most);
  }
  return samples;
}

// Palette entry i: a ramp, 8-bit RGB.
unsigned PaletteSample(unsigned index, unsigned most, unsigned channel) {
  // Stretches the index over 0 to 255: with 4 bits, entry 1 has level 17 and entry 15 has 255. Red
  // rises with the level, green falls, and blue goes from 64 to 191. No two entries share a red,
  // so a wrong index gives a wrong colour.
  const unsigned level = index * 255 / most;
  return channel == 0 ? level : channel == 1 ? 255 - level : 64 + level / 2;
}

// The image's pixel as the JPEG should show it, 8-bit grey or RGB.
std::vector<unsigned> Shown(const Case& c, std::uint32_t x, std::uint32_t y) {
  // Built from the same Pixel that MakePng writes, so the expectation follows the file. Alpha is
  // dropped, as only images without transparency are compared.
  const std::vector<unsigned> samples = Pixel(c, x, y);
  const unsigned most = (1U << c.depth) - 1;
  std::vector<unsigned> shown;
  const unsigned colours = c.colour == 0 || c.colour == 4 ? 1 : 3;
  for (unsigned channel = 0; channel < colours; ++channel) {
    // Scales to 8 bits, with half of `most` added to round to the nearest: the 2-bit sample 2
    // gives (510 + 1) / 3 = 170. Samples of 8 bits stay as they are. Palette images go through the
    // palette, which is 8-bit at any depth.
    shown.push_back(c.colour == 3 ? PaletteSample(samples[0], most, channel)
                                  : (samples[channel] * 255 + most / 2) / most);
  }
  return shown;
}

// One scanline of one pass: the pixels from x0 on, dx apart. An image that is not interlaced takes
// x0 = 0 and dx = 1, the whole row.
Bytes Row(const Case& c, std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
  Bytes row = {0};  // no filter
  unsigned bits = 0, filled = 0;
  for (std::uint32_t x = x0; x < kWidth; x += dx) {
    for (const unsigned sample : Pixel(c, x, y)) {
      if (c.depth == 16) {
        row.push_back(static_cast<unsigned char>(sample >> 8));
        row.push_back(static_cast<unsigned char>(sample & 0xff));
      } else {
        // Samples of less than a byte are packed from the high bits down: the 2-bit samples 1, 2,
        // 3, 0 make 0x6c. The depth must divide 8, or `filled` would step over 8 and no byte would
        // be written.
        bits = bits << c.depth | sample;
        filled += c.depth;
        if (filled == 8) {
          row.push_back(static_cast<unsigned char>(bits));
          bits = filled = 0;
        }
      }
    }
  }
  // A last byte begun but not full has its samples moved up to the high bits: three 2-bit samples
  // fill 6 bits and are shifted by 2.
  if (filled > 0)
    row.push_back(static_cast<unsigned char>(bits << (8 - filled)));
  return row;
}

const Bytes& Profile() {
  // An ICC header (size, 'acsp', display class, RGB, XYZ) and no tags.
  static const Bytes profile = [] {
    // 128 bytes of header and a tag count of zero. The size is a big-endian number in the first
    // four bytes; 132 fits in the last of them.
    Bytes bytes(132, 0);
    bytes[3] = 132;
    bytes[8] = 2;
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[12 + i] = static_cast<unsigned char>("mntr"[i]);
      bytes[16 + i] = static_cast<unsigned char>("RGB "[i]);
      bytes[20 + i] = static_cast<unsigned char>("XYZ "[i]);
      bytes[36 + i] = static_cast<unsigned char>("acsp"[i]);
    }
    return bytes;
  }();
  return profile;
}

// Exif's TIFF, little-endian: the orientation 6 (turned right), then the
// software's name, which the JPEG carries too where its encoder can.
const Bytes kExif = {'I', 'I', 42, 0, 8,   0,   0,   0, 2, 0,    0x12, 1, 3,
                     0,   1,   0,  0, 0,   6,   0,   0, 0, 0x31, 1,    2, 0,
                     4,   0,   0,  0, 's', 'y', 's', 0, 0, 0,    0,    0};

// Builds the whole file for a case. The order of chunks is PNG's: IHDR first, acTL and iCCP before
// the palette, tRNS after it, all before IDAT. Other tests find bytes by their offsets, so a chunk
// added or resized ahead of IDAT moves what they damage.
Bytes MakePng(const Case& c) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  Put32(header, kWidth);
  Put32(header, kHeight);
  header.insert(header.end(), {static_cast<unsigned char>(c.depth),
                               static_cast<unsigned char>(c.colour), 0, 0,
                               static_cast<unsigned char>(c.interlaced)});
  PutChunk(png, "IHDR", header);
  // One frame, played without end. No frame control chunk follows, so it is acTL alone that must
  // get the image refused as animated.
  if (c.tweak == Tweak::kAnimated)
    PutChunk(png, "acTL", {0, 0, 0, 1, 0, 0, 0, 0});
  if (c.tweak == Tweak::kProfileAndExif) {
    // The profile's name with its closing NUL, then compression method 0, which is zlib.
    Bytes icc = {'t', 'e', 's', 't', 0, 0};
    const Bytes stream = Zlib(Profile());
    icc.insert(icc.end(), stream.begin(), stream.end());
    PutChunk(png, "iCCP", icc);
    // PNG takes the TIFF data bare; a JPEG puts "Exif" and two NULs in front, as the test of the
    // orientation expects.
    PutChunk(png, "eXIf", kExif);
  }
  PutChunk(png, "tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  const unsigned most = (1U << c.depth) - 1;
  if (c.colour == 3) {
    Bytes palette, alpha;
    for (unsigned i = 0; i <= most; ++i) {
      for (unsigned channel = 0; channel < 3; ++channel) {
        palette.push_back(
            static_cast<unsigned char>(PaletteSample(i, most, channel)));
      }
      // The entry that the spot's pixel uses, so that a transparent entry is sure to be seen in
      // the image. Other pixels may share it.
      const bool spot = i == Pixel(c, kSpotX, kSpotY)[0];
      alpha.push_back(c.tweak == Tweak::kPaletteSpot && spot ? 0 : 255);
    }
    PutChunk(png, "PLTE", palette);
    if (c.tweak == Tweak::kPaletteSpot || c.tweak == Tweak::kPaletteOpaque) {
      PutChunk(png, "tRNS", alpha);
    }
  }
  // tRNS for grey and RGB names one colour, with two bytes a sample whatever the depth: an 8-bit
  // 200 is written as 0x00 0xc8.
  if (c.tweak == Tweak::kKeySpot || c.tweak == Tweak::kKeyElse) {
    Bytes key;
    for (const unsigned sample : Pixel(c, kSpotX, kSpotY)) {
      // Zero is a colour that no pixel has, because Smooth does not go below 0.1 of the maximum.
      const unsigned value = c.tweak == Tweak::kKeySpot ? sample : 0;
      key.push_back(static_cast<unsigned char>(value >> 8));
      key.push_back(static_cast<unsigned char>(value & 0xff));
    }
    PutChunk(png, "tRNS", key);
  }
  Bytes rows;
  // Adam7's passes, or one pass of every pixel.
  static constexpr std::uint32_t kPasses[7][4] = {
      {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr std::uint32_t kWhole[1][4] = {{0, 0, 1, 1}};
  const auto passes = c.interlaced ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    // A pass is its first column, first row, column step and row step. Adam7's first pass is 8
    // rows of 12 pixels here.
    const std::uint32_t* pass = c.interlaced ? kPasses[p] : kWhole[0];
    // A pass that starts beyond the width must give no rows at all, not even their filter bytes,
    // hence the test of pass[0].
    for (std::uint32_t y = pass[1]; y < kHeight && pass[0] < kWidth;
         y += pass[3]) {
      const Bytes row = Row(c, y, pass[0], pass[2]);
      rows.insert(rows.end(), row.begin(), row.end());
    }
  }
  // All passes go into one zlib stream and one IDAT, which DamagedDataFailNamed needs to find the
  // stream's first block and the chunk's CRC.
  PutChunk(png, "IDAT", Zlib(rows));
  PutChunk(png, "IEND", {});
  return png;
}

// Reads the bytes given, and counts them.
class BytesReader final : public ImageReader {
 public:
  // Keeps a reference, so the bytes must outlive the reader.
  explicit BytesReader(const Bytes& bytes) : bytes_(bytes) {}
  std::size_t Read(unsigned char* data, std::size_t size) override {
    // Gives less than asked for near the end and 0 once all is given, which is how a cut file
    // ends.
    const std::size_t count = std::min(size, bytes_.size() - given_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(given_), count,
                data);
    given_ += count;
    return count;
  }
  std::size_t given() const { return given_; }

 private:
  const Bytes& bytes_;
  std::size_t given_ = 0;
};

class BytesWriter final : public ImageWriter {
 public:
  void Write(const unsigned char* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
  }
  Bytes bytes;
};

// `jpeg` is set to whatever was written, also for an image found unfit. Where PngToJpeg throws, it
// keeps its old value.
std::optional<Unfit> Convert(const Bytes& png, Bytes& jpeg,
                             const JpegSettings& settings = {}) {
  BytesReader in(png);
  BytesWriter out;
  const std::optional<Unfit> unfit = PngToJpeg(in, out, settings, "a.png");
  jpeg = out.bytes;
  return unfit;
}

// The JPEG's segments of one marker, each without its marker and length.
std::vector<Bytes> Segments(const Bytes& jpeg, unsigned char marker) {
  std::vector<Bytes> found;
  // Starts behind the two bytes of the start marker. A segment's length counts its own two bytes
  // but not the marker's, so the content begins at at + 4 and the next marker is at at + 2 +
  // length.
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xff;) {
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (jpeg[at + 1] == marker) {
      found.emplace_back(
          jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
          jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    }
    // Behind the scan's header comes compressed data without a length, so the walk from segment to
    // segment cannot go on.
    if (jpeg[at + 1] == 0xda) break;  // the scan
    at += 2 + length;
  }
  return found;
}

// The JPEG as WIC decodes it: its size, whether grey, and its samples.
struct Decoded {
  UINT width = 0;
  UINT height = 0;
  bool grey = false;
  Bytes samples;
};

Decoded Decode(Bytes jpeg) {
  // Declared first so that it is destroyed last, after the stream and the COM pointers below have
  // gone.
  const Apartment apartment("test");
  MemoryStream stream(jpeg);
  Com<IWICImagingFactory> factory;
  CheckResult(
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IWICImagingFactory, factory.put_void()),
      "CoCreateInstance", "test");
  Com<IWICBitmapDecoder> decoder;
  CheckResult(
      factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, decoder.put()),
      "CreateDecoder", "test");
  CheckResult(decoder->Initialize(&stream, WICDecodeMetadataCacheOnDemand),
              "Initialize", "test");
  Com<IWICBitmapFrameDecode> frame;
  CheckResult(decoder->GetFrame(0, frame.put()), "GetFrame", "test");
  Decoded decoded;
  CheckResult(frame->GetSize(&decoded.width, &decoded.height), "GetSize",
              "test");
  WICPixelFormatGUID format{};
  CheckResult(frame->GetPixelFormat(&format), "GetPixelFormat", "test");
  decoded.grey = format == GUID_WICPixelFormat8bppGray;
  EXPECT_TRUE(decoded.grey || format == GUID_WICPixelFormat24bppBGR);
  // Rows without padding, 288 bytes for a colour image 96 wide; Psnr computes its offsets on that
  // basis.
  const UINT stride = decoded.width * (decoded.grey ? 1 : 3);
  decoded.samples.resize(std::size_t{stride} * decoded.height);
  CheckResult(frame->CopyPixels(nullptr, stride,
                                static_cast<UINT>(decoded.samples.size()),
                                decoded.samples.data()),
              "CopyPixels", "test");
  return decoded;
}

// PSNR of the decoded JPEG against the image as it should show.
double Psnr(const Case& c, const Decoded& decoded) {
  // The mean of the squared differences over all samples, set against 255 squared, in decibels. A
  // mean of 16, about 4 levels off, gives 36.1 dB. `decoded` must have this image's size and as
  // many channels as Shown returns.
  double error = 0;
  std::size_t count = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::vector<unsigned> shown = Shown(c, x, y);
      for (std::size_t channel = 0; channel < shown.size(); ++channel) {
        // WIC's pixels are BGR.
        const std::size_t at = (std::size_t{y} * kWidth + x) * shown.size() +
                               (shown.size() == 3 ? 2 - channel : 0);
        const double difference =
            static_cast<double>(decoded.samples[at]) - shown[channel];
        error += difference * difference;
        ++count;
      }
    }
  }
  return 10 * std::log10(255.0 * 255.0 / (error / static_cast<double>(count)));
}

// Tests pick rows by position: the first must stay the plain RGB image, and the last the one with
// the profile and Exif. New cases go between them.
const Case kCases[] = {
    {"RGB", 2, 8, false, Tweak::kNone, std::nullopt},
    {"RGB, 16-bit", 2, 16, false, Tweak::kNone, std::nullopt},
    {"RGBA, opaque", 6, 8, false, Tweak::kNone, std::nullopt},
    {"RGBA, 16-bit, opaque", 6, 16, false, Tweak::kNone, std::nullopt},
    {"RGBA, one pixel's alpha 254", 6, 8, false, Tweak::kSpot,
     Unfit::kTransparent},
    {"RGBA, 16-bit, one pixel's alpha 65534", 6, 16, false, Tweak::kSpot,
     Unfit::kTransparent},
    {"grey", 0, 8, false, Tweak::kNone, std::nullopt},
    {"grey, 16-bit", 0, 16, false, Tweak::kNone, std::nullopt},
    {"grey, 2-bit", 0, 2, false, Tweak::kNone, std::nullopt},
    {"grey and alpha, opaque", 4, 8, false, Tweak::kNone, std::nullopt},
    {"grey and alpha, one pixel's alpha 254", 4, 8, false, Tweak::kSpot,
     Unfit::kTransparent},
    {"grey, tRNS of a pixel's grey", 0, 8, false, Tweak::kKeySpot,
     Unfit::kTransparent},
    {"grey, tRNS of no pixel's grey", 0, 8, false, Tweak::kKeyElse,
     std::nullopt},
    {"RGB, tRNS of a pixel's colour", 2, 8, false, Tweak::kKeySpot,
     Unfit::kTransparent},
    {"RGB, 16-bit, tRNS of a pixel's colour", 2, 16, false, Tweak::kKeySpot,
     Unfit::kTransparent},
    {"RGB, tRNS of no pixel's colour", 2, 8, false, Tweak::kKeyElse,
     std::nullopt},
    {"palette", 3, 8, false, Tweak::kNone, std::nullopt},
    {"palette, 4-bit", 3, 4, false, Tweak::kNone, std::nullopt},
    {"palette, tRNS all opaque", 3, 8, false, Tweak::kPaletteOpaque,
     std::nullopt},
    {"palette, tRNS of a pixel's entry", 3, 8, false, Tweak::kPaletteSpot,
     Unfit::kTransparent},
    {"RGB, interlaced", 2, 8, true, Tweak::kNone, std::nullopt},
    {"grey, 16-bit, interlaced", 0, 16, true, Tweak::kNone, std::nullopt},
    {"RGBA, interlaced, one pixel's alpha 254", 6, 8, true, Tweak::kSpot,
     Unfit::kTransparent},
    {"APNG", 2, 8, false, Tweak::kAnimated, Unfit::kAnimated},
    {"RGB with an ICC profile and Exif", 2, 8, false, Tweak::kProfileAndExif,
     std::nullopt},
};

TEST(WicCodecTest, EachKindOfPng) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes jpeg;
    const std::optional<Unfit> unfit = Convert(MakePng(c), jpeg);
    EXPECT_EQ(unfit, c.unfit);
    // An image refused has no JPEG to look at, and a disagreement has already been reported by the
    // line above.
    if (unfit || c.unfit) continue;
    const Decoded decoded = Decode(jpeg);
    EXPECT_EQ(decoded.width, kWidth);
    EXPECT_EQ(decoded.height, kHeight);
    const bool grey = c.colour == 0 || c.colour == 4;
    EXPECT_EQ(decoded.grey, grey);
    // Smooth as photographs are, 36 dB at least; with 4 levels or 16, the
    // image has edges, which JPEG blurs.
    EXPECT_GE(Psnr(c, decoded), c.depth >= 8 ? 36.0 : 30.0);
    // Chroma at half the luma's resolution each way: 4:2:0.
    const std::vector<Bytes> frames = Segments(jpeg, 0xc0);
    // 0xc0 is the marker of a baseline frame; a progressive JPEG uses another and would fail here.
    ASSERT_EQ(frames.size(), 1U);
    // The number of components, then for each its id, its sampling factors and its quantization
    // table. 0x22 is two blocks each way for luma, against 0x11, one, for each chroma. Grey has no
    // chroma to thin out, so only its count is compared.
    const Bytes expected_components =
        grey ? Bytes{1} : Bytes{3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    // The count is at offset 5, after the precision and the two-byte height and width.
    EXPECT_EQ(
        Bytes(frames[0].begin() + 5, frames[0].begin() + 6 + (grey ? 0 : 9)),
        expected_components);
  }
}

TEST(WicCodecTest, TheProfileAndTheOrientationAreCarried) {
  Bytes jpeg;
  ASSERT_EQ(Convert(MakePng(kCases[std::size(kCases) - 1]), jpeg),
            std::nullopt);
  Bytes profile;
  for (const Bytes& segment : Segments(jpeg, 0xe2)) {
    // A profile may be spread over several segments. Each opens with 14 bytes, a name of 12 with
    // its NUL, then the piece's number and the number of pieces; what follows is joined in file
    // order.
    ASSERT_GT(segment.size(), 14U);
    ASSERT_EQ(std::string(segment.begin(), segment.begin() + 12),
              std::string("ICC_PROFILE\0", 12));
    profile.insert(profile.end(), segment.begin() + 14, segment.end());
  }
  EXPECT_EQ(profile, Profile());
  const std::vector<Bytes> exif = Segments(jpeg, 0xe1);
  ASSERT_EQ(exif.size(), 1U);
  const Bytes& tiff = exif[0];
  ASSERT_GT(tiff.size(), 6U + 8U);
  EXPECT_EQ(std::string(tiff.begin(), tiff.begin() + 6),
            std::string("Exif\0\0", 6));
  // The orientation, as the JPEG's own Exif reads it: its first IFD's entries.
  const bool little = tiff[6] == 'I';
  // Offsets count from the TIFF header, behind the 6 bytes of "Exif". An encoder may write the
  // tags anew in either byte order, so both are read.
  const auto u16 = [&](std::size_t at) -> unsigned {
    return little ? tiff[6 + at] | tiff[7 + at] << 8
                  : tiff[6 + at] << 8 | tiff[7 + at];
  };
  // The offset of the first IFD is a 32-bit number at byte 4. Its low half is read, which comes
  // first in little-endian and second in big-endian.
  const std::size_t ifd = u16(little ? 4 : 6);
  unsigned orientation = 0;
  for (unsigned i = 0; i < u16(ifd); ++i) {
    // Entries are 12 bytes each, after a two-byte count. 274 is the orientation's tag, and its
    // 16-bit value sits at the start of the value field, at offset 8, in both byte orders.
    if (u16(ifd + 2 + 12 * i) == 274) orientation = u16(ifd + 2 + 12 * i + 8);
  }
  EXPECT_EQ(orientation, 6U);
}

// Each way a file fails to be a PNG that converts.
TEST(WicCodecTest, DamagedDataFailNamed) {
  const Bytes good = MakePng(kCases[0]);
  Bytes jpeg;
  ASSERT_EQ(Convert(good, jpeg), std::nullopt);
  Bytes bad_crc = good, bad_data = good, no_header = good;
  // 55: the signature, IHDR with 13 bytes of data and tEXt with 10, each chunk 12 bytes longer
  // than its data.
  const std::size_t idat = 8 + 25 + 22;  // after IHDR and tEXt
  ASSERT_EQ(std::string(good.begin() + idat + 4, good.begin() + idat + 8),
            "IDAT");
  // Past the 7 bytes of zlib and block headers, this is a sample in the second row and not a
  // filter byte, so the stream keeps its form and only checksums can tell.
  bad_crc[idat + 8 + 300] ^= 0x55;
  // Deflate's stored block made a block of a kind that does not exist, the
  // chunk's CRC right.
  const std::size_t data = idat + 8;
  // The byte after the two of zlib's header: the last-block bit, and block type 3, which deflate
  // reserves.
  bad_data[data + 2] = 0x07;
  const std::uint32_t length =
      std::uint32_t{good[idat]} << 24 | std::uint32_t{good[idat + 1]} << 16 |
      std::uint32_t{good[idat + 2]} << 8 | good[idat + 3];
  const std::uint32_t crc = Crc32(&bad_data[idat + 4], 4 + length);
  for (int i = 0; i < 4; ++i) {
    // The CRC follows the data and is replaced in place, high byte first. Without this the row
    // would test the CRC again and not the inflating.
    bad_data[data + length + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(crc >> (24 - 8 * i));
  }
  // The first letter of IHDR's type. The chunk's CRC no longer matches either, yet kDamaged is
  // expected and not kBadCrc.
  no_header[12] = 'X';
  // Cutting 12 bytes from the end removes exactly IEND: the image data are whole, and the file
  // must still count as truncated.
  const struct {
    const char* what;
    Bytes png;
    ImageFault fault;
  } rows[] = {
      {"a chunk's CRC wrong", bad_crc, ImageFault::kBadCrc},
      {"cut in the image data", Bytes(good.begin(), good.begin() + idat + 1000),
       ImageFault::kTruncated},
      {"cut before IEND", Bytes(good.begin(), good.end() - 12),
       ImageFault::kTruncated},
      {"cut in the signature", Bytes(good.begin(), good.begin() + 5),
       ImageFault::kTruncated},
      {"damaged image data", bad_data, ImageFault::kDamaged},
      {"no header first", no_header, ImageFault::kDamaged},
      {"a JPEG named .png", jpeg, ImageFault::kDamaged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes out;
    try {
      Convert(row.png, out);
      ADD_FAILURE() << "converted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code(), MakeError(row.fault));
      EXPECT_EQ(failure.call(), "png_read");
      EXPECT_EQ(failure.path(), "a.png");
    }
  }
}

TEST(WicCodecTest, TheSizeIsDecidedFromTheHeaderAlone) {
  // 30,000 x 30,000 pixels, and nothing after the header: what is read
  // beyond it would end in a failure.
  Bytes huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  Put32(header, 30000);
  Put32(header, 30000);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  PutChunk(huge, "IHDR", header);
  BytesReader in(huge);
  BytesWriter out;
  EXPECT_EQ(PngToJpeg(in, out, {}, "huge.png"), Unfit::kTooLarge);
  // 33 bytes, the signature and the whole of IHDR with its CRC.
  EXPECT_EQ(in.given(), huge.size());
  EXPECT_TRUE(out.bytes.empty());

  const Bytes png = MakePng(kCases[0]);
  Bytes jpeg;
  // The limit itself is allowed: 6144 pixels convert under a limit of 6144 and are too many under
  // 6143.
  EXPECT_EQ(Convert(png, jpeg, {85, kWidth * kHeight - 1}), Unfit::kTooLarge);
  EXPECT_EQ(Convert(png, jpeg, {85, kWidth * kHeight}), std::nullopt);
}

TEST(WicCodecTest, TheQualityIsTheEncoders) {
  // Wine's encoder takes the option and keeps its own quality.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
      nullptr) {
    GTEST_SKIP() << "Wine's JPEG encoder ignores ImageQuality";
  }
  const Bytes png = MakePng(kCases[0]);
  Bytes low, high;
  ASSERT_EQ(Convert(png, low, {20}), std::nullopt);
  ASSERT_EQ(Convert(png, high, {95}), std::nullopt);
  // Only the order of the sizes is checked, since the exact sizes are the encoder's affair.
  EXPECT_LT(low.size(), high.size());
}

TEST(WicCodecTest, WhatTheReaderThrowsGoesOn) {
  class Throwing final : public ImageReader {
   public:
    std::size_t Read(unsigned char*, std::size_t) override {
      throw std::runtime_error("read");
    }
  } in;
  BytesWriter out;
  // The exception has to come out of PngToJpeg as a std::runtime_error; one of an unrelated type
  // in its place would fail the test.
  EXPECT_THROW(PngToJpeg(in, out, {}, "a.png"), std::runtime_error);
}

TEST(WicCodecTest, WhatTheWriterThrowsGoesOn) {
  class Throwing final : public ImageWriter {
   public:
    void Write(const unsigned char*, std::size_t) override {
      throw std::runtime_error("write");
    }
  } out;
  // A good image, so that the conversion gets as far as writing.
  const Bytes png = MakePng(kCases[0]);
  BytesReader in(png);
  EXPECT_THROW(PngToJpeg(in, out, {}, "a.png"), std::runtime_error);
}

}  // namespace
}  // namespace png2jpg
