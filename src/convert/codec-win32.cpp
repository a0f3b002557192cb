// The codecs of the Windows Imaging Component, which every Windows has,
// made through COM: its PNG decoder and its JPEG encoder. The PNG's chunks
// are walked first (png_walk.h), for what WIC does not tell or does not
// check alike on every Windows; WIC has no pixel limit to set, so the
// limit is the walk's, from the header, and again from the frame's size.
// WIC's JPEG encoder has no progressive mode and no option for optimised
// Huffman tables: its files are baseline JPEG with the standard tables.
// Where the encoder cannot take the ICC profile or the metadata (Wine's
// can neither), they are put into the finished JPEG as segments of their
// own, as a JPEG encoder writes them.
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "convert/codec.h"
#include "convert/com-win32.h"
#include "convert/png_walk.h"
#include "os/error.h"

namespace png2jpg {
namespace {

// The pixels are copied and encoded in bands of rows of about this size.
constexpr std::size_t kBand = std::size_t{1} << 20;
// What a JPEG segment holds at most, less its length's two bytes.
constexpr std::size_t kMostSegment = 65533;
constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr unsigned char kIccHeader[] = {'I', 'C', 'C', '_', 'P', 'R',
                                        'O', 'F', 'I', 'L', 'E', 0};

[[noreturn]] void Fail(ImageFault fault, const char* call,
                       const std::string& path) {
  ThrowFailure(MakeError(fault), call, path);
}

// A failure of the decoder's: the data's fault where it refused them (the
// walk found their chunks whole), else WIC's own.
void CheckDecoder(HRESULT result, const std::string& path) {
  switch (result) {
    case E_FAIL:
    case WINCODEC_ERR_BADIMAGE:
    case WINCODEC_ERR_BADHEADER:
    case WINCODEC_ERR_BADSTREAMDATA:
    case WINCODEC_ERR_FRAMEMISSING:
    case WINCODEC_ERR_STREAMREAD:
    case WINCODEC_ERR_UNKNOWNIMAGEFORMAT:
      Fail(ImageFault::kDamaged, "png_read", path);
  }
  CheckResult(result, "png_read", path);
}

void CheckEncoder(HRESULT result, const std::string& path) {
  CheckResult(result, "jpeg_write", path);
}

bool IsUnsupported(HRESULT result) {
  return result == E_NOTIMPL || result == WINCODEC_ERR_UNSUPPORTEDOPERATION;
}

// How the decoder's pixels are laid out: the formats that WIC's PNG
// decoders give, one of which, 64bppRGBA, the others are converted to.
enum class Kind { kGrey, kIndexed, kBgr, kRgb };
struct Layout {
  const GUID* format;
  Kind kind;
  unsigned bits;  // of each sample, or index
  bool alpha;
};
const Layout kLayouts[] = {
    {&GUID_WICPixelFormat64bppRGBA, Kind::kRgb, 16, true},
    {&GUID_WICPixelFormatBlackWhite, Kind::kGrey, 1, false},
    {&GUID_WICPixelFormat2bppGray, Kind::kGrey, 2, false},
    {&GUID_WICPixelFormat4bppGray, Kind::kGrey, 4, false},
    {&GUID_WICPixelFormat8bppGray, Kind::kGrey, 8, false},
    {&GUID_WICPixelFormat16bppGray, Kind::kGrey, 16, false},
    {&GUID_WICPixelFormat1bppIndexed, Kind::kIndexed, 1, false},
    {&GUID_WICPixelFormat2bppIndexed, Kind::kIndexed, 2, false},
    {&GUID_WICPixelFormat4bppIndexed, Kind::kIndexed, 4, false},
    {&GUID_WICPixelFormat8bppIndexed, Kind::kIndexed, 8, false},
    {&GUID_WICPixelFormat24bppBGR, Kind::kBgr, 8, false},
    {&GUID_WICPixelFormat32bppBGRA, Kind::kBgr, 8, true},
    {&GUID_WICPixelFormat48bppBGR, Kind::kBgr, 16, false},
    {&GUID_WICPixelFormat64bppBGRA, Kind::kBgr, 16, true},
    {&GUID_WICPixelFormat24bppRGB, Kind::kRgb, 8, false},
    {&GUID_WICPixelFormat32bppRGBA, Kind::kRgb, 8, true},
    {&GUID_WICPixelFormat48bppRGB, Kind::kRgb, 16, false},
};

std::size_t BitsPerPixel(const Layout& layout) {
  const bool one = layout.kind == Kind::kGrey || layout.kind == Kind::kIndexed;
  return layout.bits * (one ? 1U : layout.alpha ? 4U : 3U);
}

// One row of the decoder's pixels as 16-bit samples, RGBA. WIC's 16-bit
// samples are in the machine's order, little-endian.
void Unpack(const Layout& layout, const unsigned char* row, std::size_t width,
            const std::vector<WICColor>& palette, unsigned* rgba) {
  const unsigned bits = layout.bits;
  const auto sample = [&](std::size_t at) -> unsigned {
    return bits == 16 ? row[2 * at] | row[2 * at + 1] << 8 : row[at] * 0x101U;
  };
  if (layout.kind == Kind::kBgr || layout.kind == Kind::kRgb) {
    const std::size_t channels = layout.alpha ? 4 : 3;
    const std::size_t red = layout.kind == Kind::kRgb ? 0 : 2;
    for (std::size_t x = 0; x < width; ++x, rgba += 4) {
      const std::size_t at = x * channels;
      rgba[0] = sample(at + red);
      rgba[1] = sample(at + 1);
      rgba[2] = sample(at + 2 - red);
      rgba[3] = layout.alpha ? sample(at + 3) : 0xffff;
    }
    return;
  }
  const unsigned most = bits == 16 ? 0xffff : (1U << bits) - 1;
  for (std::size_t x = 0; x < width; ++x, rgba += 4) {
    const std::size_t bit = x * bits;
    const unsigned value = bits >= 8
                               ? sample(x) >> (16 - bits)
                               : (row[bit / 8] >> (8 - bits - bit % 8)) & most;
    if (layout.kind == Kind::kGrey) {
      rgba[0] = rgba[1] = rgba[2] =
          bits == 16 ? sample(x) : value * 0xffff / most;
      rgba[3] = 0xffff;
    } else {
      // An index past the palette is opaque black, as libpng makes it.
      const WICColor colour =
          value < palette.size() ? palette[value] : 0xff000000;
      for (unsigned c = 0; c < 4; ++c) {
        rgba[c] = (colour >> (c == 3 ? 24 : 16 - 8 * c) & 0xff) * 0x101U;
      }
    }
  }
}

// The row's samples for the JPEG, grey or BGR; false where a pixel is not
// fully opaque. 16-bit samples are rounded to the nearest of 8 bits.
bool Samples(const unsigned* rgba, std::size_t width, const WalkedPng& png,
             bool grey, unsigned char* samples) {
  const auto eight = [](unsigned sample) {
    return static_cast<unsigned char>((sample * 255 + 32767) / 65535);
  };
  for (std::size_t x = 0; x < width; ++x, rgba += 4) {
    if (rgba[3] != 0xffff || (png.keyed && rgba[0] == png.key[0] &&
                              rgba[1] == png.key[1] && rgba[2] == png.key[2])) {
      return false;
    }
    if (grey) {
      *samples++ = eight(rgba[0]);
    } else {
      *samples++ = eight(rgba[2]);
      *samples++ = eight(rgba[1]);
      *samples++ = eight(rgba[0]);
    }
  }
  return true;
}

HRESULT SetOption(IPropertyBag2* options, const wchar_t* name, VARIANT value) {
  PROPBAG2 option{};
  option.pstrName = const_cast<LPOLESTR>(name);
  return options->Write(1, &option, &value);
}

// What the encoder could not write itself, for the finished JPEG.
struct Segments {
  std::vector<unsigned char> profile;
  const std::vector<unsigned char>* exif = nullptr;
};

// The ICC profile of the PNG's frame, if any, on the JPEG's.
void CarryProfile(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                  IWICBitmapFrameEncode* target, Segments& segments,
                  const std::string& path) {
  UINT count = 0;
  CheckDecoder(frame->GetColorContexts(0, nullptr, &count), path);
  if (count == 0) return;
  std::vector<Com<IWICColorContext>> contexts(count);
  std::vector<IWICColorContext*> given, profiles;
  for (auto& context : contexts) {
    CheckResult(factory->CreateColorContext(context.put()),
                "CreateColorContext", path);
    given.push_back(context.get());
  }
  CheckDecoder(frame->GetColorContexts(count, given.data(), &count), path);
  for (UINT i = 0; i < count && i < given.size(); ++i) {
    WICColorContextType type{};
    if (given[i]->GetType(&type) >= 0 && type == WICColorContextProfile) {
      profiles.push_back(given[i]);
    }
  }
  if (profiles.empty()) return;
  const HRESULT result = target->SetColorContexts(
      static_cast<UINT>(profiles.size()), profiles.data());
  if (!IsUnsupported(result)) {
    CheckEncoder(result, path);
    return;
  }
  UINT size = 0;
  CheckDecoder(profiles[0]->GetProfileBytes(0, nullptr, &size), path);
  segments.profile.resize(size);
  CheckDecoder(
      profiles[0]->GetProfileBytes(size, segments.profile.data(), &size), path);
  segments.profile.resize(size);
}

// The orientation, through the encoder's metadata, or else the Exif data
// whole.
void CarryOrientation(const WalkedPng& png, IWICBitmapFrameEncode* target,
                      Segments& segments, const std::string& path) {
  Com<IWICMetadataQueryWriter> writer;
  HRESULT result = target->GetMetadataQueryWriter(writer.put());
  if (result >= 0) {
    PROPVARIANT value{};
    value.vt = VT_UI2;
    value.uiVal = static_cast<USHORT>(png.orientation);
    result = writer->SetMetadataByName(L"/app1/ifd/{ushort=274}", &value);
  }
  if (!IsUnsupported(result)) {
    CheckEncoder(result, path);
    return;
  }
  segments.exif = &png.exif;
}

// Puts the segments into the finished JPEG, after its SOI and JFIF's APP0,
// as libjpeg's encoders place them: the Exif data in APP1, where they fit
// one segment, and the profile in APP2 segments, numbered.
void Splice(const Segments& segments, std::vector<unsigned char>& jpeg,
            const std::string& path) {
  std::vector<unsigned char> added;
  const auto segment = [&](unsigned char marker, const unsigned char* head,
                           std::size_t head_size, const unsigned char* data,
                           std::size_t size) {
    const std::size_t length = 2 + head_size + size;
    added.insert(added.end(),
                 {0xff, marker, static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length & 0xff)});
    added.insert(added.end(), head, head + head_size);
    added.insert(added.end(), data, data + size);
  };
  const std::vector<unsigned char>* exif = segments.exif;
  if (exif != nullptr && exif->size() <= kMostSegment - sizeof kExifHeader) {
    segment(0xe1, kExifHeader, sizeof kExifHeader, exif->data(), exif->size());
  }
  const std::vector<unsigned char>& profile = segments.profile;
  constexpr std::size_t kPiece = kMostSegment - sizeof kIccHeader - 2;
  const std::size_t pieces = (profile.size() + kPiece - 1) / kPiece;
  for (std::size_t i = 0; i < pieces && pieces <= 255; ++i) {
    unsigned char head[sizeof kIccHeader + 2];
    std::copy(std::begin(kIccHeader), std::end(kIccHeader), head);
    head[sizeof kIccHeader] = static_cast<unsigned char>(i + 1);
    head[sizeof kIccHeader + 1] = static_cast<unsigned char>(pieces);
    const std::size_t size = std::min(kPiece, profile.size() - i * kPiece);
    segment(0xe2, head, sizeof head, &profile[i * kPiece], size);
  }
  if (added.empty()) return;
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) {
    Fail(ImageFault::kEncoder, "jpeg_write", path);
  }
  std::size_t at = 2;
  if (jpeg[2] == 0xff && jpeg[3] == 0xe0 && jpeg.size() >= 6) {
    at += 2 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
  }
  if (at > jpeg.size()) Fail(ImageFault::kEncoder, "jpeg_write", path);
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), added.begin(),
              added.end());
}

// The JPEG's encoder, on `target`, and its frame, ready for the pixels.
void StartJpeg(IWICImagingFactory* factory, IStream* target, UINT width,
               UINT height, bool grey, const JpegSettings& settings,
               Com<IWICBitmapEncoder>& encoder, Com<IWICBitmapFrameEncode>& out,
               const std::string& path) {
  CheckResult(
      factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put()),
      "CreateEncoder", path);
  CheckEncoder(encoder->Initialize(target, WICBitmapEncoderNoCache), path);
  Com<IPropertyBag2> options;
  CheckEncoder(encoder->CreateNewFrame(out.put(), options.put()), path);
  VARIANT quality{};
  quality.vt = VT_R4;
  quality.fltVal = static_cast<float>(settings.quality) / 100.0F;
  CheckEncoder(SetOption(options.get(), L"ImageQuality", quality), path);
  if (!grey) {
    VARIANT subsampling{};
    subsampling.vt = VT_UI1;
    subsampling.bVal = static_cast<BYTE>(WICJpegYCrCbSubsampling420);
    // Swallowed: an encoder without the option (before Windows 8) makes
    // 4:2:0 anyway, its only way.
    static_cast<void>(
        SetOption(options.get(), L"JpegYCrCbSubsampling", subsampling));
  }
  CheckEncoder(out->Initialize(options.get()), path);
  CheckEncoder(out->SetSize(width, height), path);
  const GUID& wanted =
      grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
  WICPixelFormatGUID taken = wanted;
  CheckEncoder(out->SetPixelFormat(&taken), path);
  if (taken != wanted) Fail(ImageFault::kEncoder, "jpeg_write", path);
}

// Decodes the walked PNG and encodes its JPEG into `jpeg`.
std::optional<Unfit> Convert(WalkedPng& png, const JpegSettings& settings,
                             std::vector<unsigned char>& jpeg,
                             const std::string& path) {
  MemoryStream source(png.bytes);
  MemoryStream target(jpeg);
  Com<IWICImagingFactory> factory;
  CheckResult(
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IWICImagingFactory, factory.put_void()),
      "CoCreateInstance", path);

  Com<IWICBitmapDecoder> decoder;
  CheckResult(
      factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()),
      "CreateDecoder", path);
  CheckDecoder(decoder->Initialize(&source, WICDecodeMetadataCacheOnDemand),
               path);
  Com<IWICBitmapFrameDecode> frame;
  CheckDecoder(decoder->GetFrame(0, frame.put()), path);
  UINT width = 0, height = 0;
  CheckDecoder(frame->GetSize(&width, &height), path);
  if (std::uint64_t{width} * height > settings.max_pixels)
    return Unfit::kTooLarge;
  if (width != png.width || height != png.height)
    Fail(ImageFault::kDamaged, "png_read", path);
  WICPixelFormatGUID format{};
  CheckDecoder(frame->GetPixelFormat(&format), path);
  const Layout* layout = &kLayouts[0];
  for (const Layout& known : kLayouts) {
    if (*known.format == format) layout = &known;
  }
  IWICBitmapSource* pixels = frame.get();
  Com<IWICFormatConverter> converter;
  if (*layout->format != format) {
    CheckResult(factory->CreateFormatConverter(converter.put()),
                "CreateFormatConverter", path);
    CheckDecoder(converter->Initialize(frame.get(), *layout->format,
                                       WICBitmapDitherTypeNone, nullptr, 0,
                                       WICBitmapPaletteTypeCustom),
                 path);
    pixels = converter.get();
  }
  std::vector<WICColor> palette;
  if (layout->kind == Kind::kIndexed) {
    Com<IWICPalette> colours;
    CheckResult(factory->CreatePalette(colours.put()), "CreatePalette", path);
    CheckDecoder(frame->CopyPalette(colours.get()), path);
    UINT count = 0;
    CheckDecoder(colours->GetColorCount(&count), path);
    palette.resize(count);
    CheckDecoder(colours->GetColors(count, palette.data(), &count), path);
    palette.resize(count);
  }

  const bool grey = png.colour == 0 || png.colour == 4;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> out;
  StartJpeg(factory.get(), &target, width, height, grey, settings, encoder, out,
            path);
  Segments segments;
  CarryProfile(factory.get(), frame.get(), out.get(), segments, path);
  if (png.orientation != 0) CarryOrientation(png, out.get(), segments, path);

  // Band by band: copied, looked at, and encoded.
  const std::size_t stride = (width * BitsPerPixel(*layout) + 7) / 8;
  const std::size_t out_stride = std::size_t{width} * (grey ? 1 : 3);
  if (stride > UINT_MAX) return Unfit::kTooLarge;
  const auto rows = static_cast<UINT>(std::clamp<std::size_t>(
      kBand / stride, 1, std::min<std::size_t>(height, UINT_MAX / stride)));
  std::vector<unsigned char> band(stride * rows);
  std::vector<unsigned char> samples(out_stride * rows);
  std::vector<unsigned> rgba(std::size_t{width} * 4);
  for (UINT y = 0; y < height; y += rows) {
    const UINT count = std::min(rows, height - y);
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(width),
                       static_cast<INT>(count)};
    CheckDecoder(
        pixels->CopyPixels(&rect, static_cast<UINT>(stride),
                           static_cast<UINT>(stride * count), band.data()),
        path);
    for (UINT row = 0; row < count; ++row) {
      Unpack(*layout, &band[stride * row], width, palette, rgba.data());
      if (!Samples(rgba.data(), width, png, grey, &samples[out_stride * row])) {
        return Unfit::kTransparent;
      }
    }
    CheckEncoder(
        out->WritePixels(count, static_cast<UINT>(out_stride),
                         static_cast<UINT>(out_stride * count), samples.data()),
        path);
  }
  CheckEncoder(out->Commit(), path);
  CheckEncoder(encoder->Commit(), path);
  Splice(segments, jpeg, path);
  return std::nullopt;
}

}  // namespace

std::optional<Unfit> PngToJpeg(ImageReader& in, ImageWriter& out,
                               const JpegSettings& settings,
                               const std::string& path) {
  WalkedPng png;
  if (const std::optional<Unfit> unfit = WalkPng(in, settings, path, png)) {
    return unfit;
  }
  std::vector<unsigned char> jpeg;
  {
    const Apartment apartment(path);
    if (const std::optional<Unfit> unfit = Convert(png, settings, jpeg, path)) {
      return unfit;
    }
  }
  out.Write(jpeg.data(), jpeg.size());
  return std::nullopt;
}

}  // namespace png2jpg
