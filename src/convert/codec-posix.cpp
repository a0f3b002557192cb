// The codecs of libpng and libjpeg-turbo. Both report errors through a
// callback that must not return, and neither is built to let a C++
// exception pass through its frames: errors end in a longjmp back to
// Convert, and what the reader or writer threw is kept and thrown again
// once the libraries' frames are left. Everything with a destructor lives
// in Session, outside the frames that a longjmp skips.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "convert/codec.h"
#include "os/error.h"

namespace png2jpg {
namespace {

// The largest chunk that libpng takes into memory (an ICC profile, text),
// once decompressed.
constexpr png_alloc_size_t kMostChunk = png_alloc_size_t{16} << 20;
// The JPEG's bytes go to the writer this many at a time.
constexpr std::size_t kOutBuffer = std::size_t{64} << 10;
// What an APP1 marker may hold, less the "Exif\0\0" in front of the data.
constexpr std::size_t kMostExif = 65533 - 6;
constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

struct Session {
  std::jmp_buf jump{};
  ImageReader* in = nullptr;
  ImageWriter* out = nullptr;
  std::exception_ptr thrown;  // by the reader or the writer
  ImageFault fault = ImageFault::kDamaged;
  bool encoding = false;  // whether the failure was the encoder's
  bool animated = false;

  png_structp png = nullptr;
  png_infop info = nullptr;
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr jpeg_error{};
  jpeg_destination_mgr destination{};
  bool jpeg_made = false;

  std::vector<unsigned char> pixels;  // one row, or every row when interlaced
  std::vector<png_bytep> rows;
  std::vector<unsigned char> samples;  // one row as the JPEG takes it
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kOutBuffer);
  std::vector<unsigned char> marker;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (jpeg_made) jpeg_destroy_compress(&jpeg);
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

Session& Of(png_structp png) {
  return *static_cast<Session*>(png_get_io_ptr(png));
}

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  Session& session = *static_cast<Session*>(png_get_error_ptr(png));
  if (session.fault == ImageFault::kDamaged &&
      std::strstr(message, "CRC") != nullptr) {
    session.fault = ImageFault::kBadCrc;
  }
  std::longjmp(session.jump, 1);
}

// Warnings change nothing: what matters fails as an error.
void PngWarning(png_structp, png_const_charp) {}

void ReadPng(png_structp png, png_bytep data, std::size_t size) {
  Session& session = Of(png);
  bool ended = false;
  try {
    while (size > 0) {
      const std::size_t got = session.in->Read(data, size);
      if (got == 0) {
        ended = true;
        break;
      }
      data += got;
      size -= got;
    }
  } catch (...) {
    session.thrown = std::current_exception();
  }
  if (session.thrown || ended) {
    if (ended) session.fault = ImageFault::kTruncated;
    png_error(png, "read");
  }
}

// Chunks that libpng does not know: only acTL, which makes the PNG an
// animation, matters.
int UnknownChunk(png_structp png, png_unknown_chunkp chunk) {
  if (std::memcmp(chunk->name, "acTL", 4) == 0) {
    static_cast<Session*>(png_get_user_chunk_ptr(png))->animated = true;
  }
  return 1;  // handled: neither kept nor an error
}

Session& Of(j_compress_ptr jpeg) {
  return *static_cast<Session*>(jpeg->client_data);
}

[[noreturn]] void JpegError(j_common_ptr jpeg) {
  Session& session = *static_cast<Session*>(jpeg->client_data);
  session.encoding = true;
  session.fault = ImageFault::kEncoder;
  std::longjmp(session.jump, 1);
}

void JpegMessage(j_common_ptr) {}

void StartOutput(j_compress_ptr jpeg) {
  Session& session = Of(jpeg);
  session.destination.next_output_byte = session.buffer.data();
  session.destination.free_in_buffer = session.buffer.size();
}

// Hands `size` bytes of the buffer to the writer; a throw ends the encode.
void Flush(j_compress_ptr jpeg, std::size_t size) {
  Session& session = Of(jpeg);
  try {
    session.out->Write(session.buffer.data(), size);
  } catch (...) {
    session.thrown = std::current_exception();
  }
  if (session.thrown) std::longjmp(session.jump, 1);
  StartOutput(jpeg);
}

boolean FullOutput(j_compress_ptr jpeg) {
  Flush(jpeg, Of(jpeg).buffer.size());
  return TRUE;
}

void EndOutput(j_compress_ptr jpeg) {
  Flush(jpeg, Of(jpeg).buffer.size() - Of(jpeg).destination.free_in_buffer);
}

// Reads the header and the chunks before the pixels, and sets the
// transformations: 8 bits at least, a palette made RGB, tRNS made alpha.
// Samples of 16 bits stay so, and are rounded in Samples, where their alpha
// is still exact.
void ReadHeader(Session& session, const JpegSettings& settings) {
  png_structp png = session.png;
  png_infop info = session.info;
  // Width and height within the pixel limit each; the product is checked
  // by the caller.
  const auto most = static_cast<png_uint_32>(
      std::min<std::uint64_t>(settings.max_pixels, PNG_UINT_31_MAX));
  png_set_user_limits(png, most, most);
  png_set_chunk_malloc_max(png, kMostChunk);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_read_user_chunk_fn(png, &session, UnknownChunk);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
}

// Turns one decoded row into the JPEG's samples (grey, or RGB); false where
// a pixel is not fully opaque.
bool Samples(const unsigned char* row, std::size_t width, int channels,
             int depth, unsigned char* samples) {
  const bool alpha = channels == 2 || channels == 4;
  const int colours = alpha ? channels - 1 : channels;
  if (depth == 8) {
    for (std::size_t x = 0; x < width; ++x, row += channels) {
      if (alpha && row[colours] != 0xff) return false;
      for (int c = 0; c < colours; ++c) *samples++ = row[c];
    }
    return true;
  }
  // 16 bits, big-endian, rounded to the nearest of 8.
  for (std::size_t x = 0; x < width; ++x, row += 2 * channels) {
    const auto sample = [&](int c) {
      return (row[2 * c] << 8) | row[2 * c + 1];
    };
    if (alpha && sample(colours) != 0xffff) return false;
    for (int c = 0; c < colours; ++c) {
      *samples++ =
          static_cast<unsigned char>((sample(c) * 255 + 32767) / 65535);
    }
  }
  return true;
}

void StartJpeg(Session& session, std::uint32_t width, std::uint32_t height,
               bool grey, const JpegSettings& settings) {
  jpeg_compress_struct& jpeg = session.jpeg;
  jpeg.err = jpeg_std_error(&session.jpeg_error);
  session.jpeg_error.error_exit = JpegError;
  session.jpeg_error.output_message = JpegMessage;
  jpeg_create_compress(&jpeg);
  session.jpeg_made = true;
  jpeg.client_data = &session;
  session.destination.init_destination = StartOutput;
  session.destination.empty_output_buffer = FullOutput;
  session.destination.term_destination = EndOutput;
  jpeg.dest = &session.destination;
  jpeg.image_width = width;
  jpeg.image_height = height;
  jpeg.input_components = grey ? 1 : 3;
  jpeg.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, settings.quality, TRUE);
  if (!grey) {
    // 4:2:0: the luma at full resolution, each chroma at half each way.
    jpeg.comp_info[0].h_samp_factor = 2;
    jpeg.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      jpeg.comp_info[c].h_samp_factor = 1;
      jpeg.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg.optimize_coding = TRUE;
  jpeg_simple_progression(&jpeg);
  jpeg_start_compress(&jpeg, TRUE);

  png_structp png = session.png;
  png_infop info = session.info;
  // The Exif data first, as readers look for it right after JFIF's APP0;
  // then the ICC profile.
  png_bytep exif = nullptr;
  png_uint_32 exif_size = 0;
  if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif_size > 0 &&
      exif_size <= kMostExif) {
    session.marker.assign(std::begin(kExifHeader), std::end(kExifHeader));
    session.marker.insert(session.marker.end(), exif, exif + exif_size);
    jpeg_write_marker(&jpeg, JPEG_APP0 + 1, session.marker.data(),
                      static_cast<unsigned int>(session.marker.size()));
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) !=
      0) {
    jpeg_write_icc_profile(&jpeg, profile, profile_size);
  }
}

// The whole conversion, in the frame that the libraries' errors jump back
// to: 0 where it went through, 1 where it failed (the session says how),
// or 2 + the Unfit where the image is unfit.
int Convert(Session& session, const JpegSettings& settings) {
  if (setjmp(session.jump) != 0) return 1;
  png_structp png = session.png;
  png_infop info = session.info;
  ReadHeader(session, settings);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (std::uint64_t{width} * height > settings.max_pixels) {
    return 2 + static_cast<int>(Unfit::kTooLarge);
  }
  if (session.animated) return 2 + static_cast<int>(Unfit::kAnimated);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool grey = channels <= 2;
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  session.samples.resize(std::size_t{width} * (grey ? 1 : 3));
  JSAMPROW sample_row = session.samples.data();
  if (passes > 1) {
    // Interlaced: the passes fill every row in turn, so all are held, and
    // looked at before any is encoded.
    session.pixels.resize(row_bytes * height);
    session.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
      session.rows[y] = session.pixels.data() + row_bytes * y;
    }
    png_read_image(png, session.rows.data());
    for (png_uint_32 y = 0; y < height; ++y) {
      if (!Samples(session.rows[y], width, channels, depth, sample_row)) {
        return 2 + static_cast<int>(Unfit::kTransparent);
      }
    }
    StartJpeg(session, width, height, grey, settings);
    for (png_uint_32 y = 0; y < height; ++y) {
      Samples(session.rows[y], width, channels, depth, sample_row);
      jpeg_write_scanlines(&session.jpeg, &sample_row, 1);
    }
  } else {
    session.pixels.resize(row_bytes);
    StartJpeg(session, width, height, grey, settings);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, session.pixels.data(), nullptr);
      if (!Samples(session.pixels.data(), width, channels, depth, sample_row)) {
        return 2 + static_cast<int>(Unfit::kTransparent);
      }
      jpeg_write_scanlines(&session.jpeg, &sample_row, 1);
    }
  }
  // The rest of the PNG, checked as the rest was.
  png_read_end(png, nullptr);
  jpeg_finish_compress(&session.jpeg);
  return 0;
}

}  // namespace

std::optional<Unfit> PngToJpeg(ImageReader& in, ImageWriter& out,
                               const JpegSettings& settings,
                               const std::string& path) {
  Session session;
  session.in = &in;
  session.out = &out;
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session,
                                       PngError, PngWarning);
  if (session.png != nullptr)
    session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) {
    ThrowFailure(std::make_error_code(std::errc::not_enough_memory),
                 "png_create_read_struct", path);
  }
  png_set_read_fn(session.png, &session, ReadPng);
  const int result = Convert(session, settings);
  if (result >= 2) return static_cast<Unfit>(result - 2);
  if (result == 0) return std::nullopt;
  if (session.thrown) std::rethrow_exception(session.thrown);
  ThrowFailure(MakeError(session.fault),
               session.encoding ? "jpeg_write" : "png_read", path);
}

}  // namespace png2jpg
