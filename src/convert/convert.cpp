#include "convert/convert.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "convert/codec.h"
#include "os/error.h"

namespace png2jpg {

namespace {

class ImageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "image"; }
  std::string message(int fault) const override {
    switch (static_cast<ImageFault>(fault)) {
      case ImageFault::kDamaged:
        return "damaged PNG data";
      case ImageFault::kBadCrc:
        return "damaged PNG: a chunk's CRC is wrong";
      case ImageFault::kTruncated:
        return "the PNG ends early";
      case ImageFault::kEncoder:
        return "the JPEG encoder failed";
    }
    return "image error";
  }
};

}  // namespace

std::error_code MakeError(ImageFault fault) {
  static const ImageCategory category;
  return {static_cast<int>(fault), category};
}

namespace {

constexpr unsigned char kSignature[] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1a, '\n'};
// The signature, then IHDR's length, type, width and height.
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + 4 + 4;
// ".png" to ".jpg" in any case: the bits that differ between 'p' and 'j',
// and between 'n' and 'p', which leave the case bit alone.
constexpr char kPToJ = 'p' ^ 'j';
constexpr char kNToP = 'n' ^ 'p';
constexpr std::string_view kTemporaryMark = ".tmp";
constexpr std::size_t kTemporaryLetters = 6;

std::uint32_t BigEndian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The PNG, read in order from the start.
class FileReader final : public ImageReader {
 public:
  explicit FileReader(File& file) : file_(file) {}
  std::size_t Read(unsigned char* data, std::size_t size) override {
    const std::size_t got =
        file_.ReadAt(offset_, reinterpret_cast<char*>(data), size);
    offset_ += got;
    return got;
  }

 private:
  File& file_;
  std::uint64_t offset_ = 0;
};

// The JPEG, written to its file, or in a dry run only counted.
class FileWriter final : public ImageWriter {
 public:
  explicit FileWriter(File* file) : file_(file) {}
  void Write(const unsigned char* data, std::size_t size) override {
    if (file_ != nullptr) {
      for (std::size_t done = 0; done < size;) {
        done += file_->WriteAt(size_ + done,
                               reinterpret_cast<const char*>(data) + done,
                               size - done);
      }
    }
    size_ += size;
  }
  std::uint64_t size() const { return size_; }

 private:
  File* file_;
  std::uint64_t size_ = 0;
};

// A new file under a temporary name beside `jpg_name`, and that name.
std::unique_ptr<File> CreateTemporary(Folder& folder,
                                      const std::string& jpg_name,
                                      std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    temporary = "." + jpg_name + std::string(kTemporaryMark);
    for (std::size_t i = 0; i < kTemporaryLetters; ++i) {
      temporary += kLetters[random() % (sizeof kLetters - 1)];
    }
    try {
      return folder.CreateNewFile(temporary);
    } catch (const std::system_error& error) {
      // Taken by another run's temporary file: another name, a few times.
      if (error.code() != std::errc::file_exists || attempt == 8) throw;
    }
  }
}

Conversion Kept(KeepWhy why, std::uint64_t png_size) {
  Conversion kept;
  kept.why = why;
  kept.png_size = png_size;
  return kept;
}

KeepWhy WhyOf(Unfit unfit) {
  switch (unfit) {
    case Unfit::kTransparent:
      return KeepWhy::kTransparency;
    case Unfit::kAnimated:
      return KeepWhy::kAnimated;
    case Unfit::kTooLarge:
      break;
  }
  return KeepWhy::kTooLarge;
}

}  // namespace

std::string_view KeepText(KeepWhy why) {
  switch (why) {
    case KeepWhy::kNotPng:
      return "not a PNG image";
    case KeepWhy::kTransparency:
      return "transparency";
    case KeepWhy::kAnimated:
      return "animated";
    case KeepWhy::kNotSmaller:
      return "JPEG not 10 % smaller";
    case KeepWhy::kTooLarge:
      return "too many pixels";
  }
  return "kept";
}

bool HasPngName(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && (end[1] | 0x20) == 'p' && (end[2] | 0x20) == 'n' &&
         (end[3] | 0x20) == 'g';
}

std::string JpegNameOf(std::string_view png_name) {
  std::string jpg(png_name);
  const std::size_t at = jpg.size() - 3;
  jpg[at] = static_cast<char>(jpg[at] ^ kPToJ);
  jpg[at + 1] = static_cast<char>(jpg[at + 1] ^ kNToP);
  return jpg;
}

Conversion ConvertImage(Folder& folder, const std::string& name,
                        const ConvertRules& rules) {
  const std::string path = folder.PathOf(name);
  const std::unique_ptr<File> png = folder.OpenForReading(name);
  const std::uint64_t png_size = png->Length();
  std::array<unsigned char, kHeaderSize> header{};
  const std::size_t got =
      ReadFull(*png, 0, reinterpret_cast<char*>(header.data()), header.size());
  if (got < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature),
                  header.begin())) {
    return Kept(KeepWhy::kNotPng, png_size);
  }
  if (got < header.size() || BigEndian(&header[8]) != 13 ||
      !std::equal(header.begin() + 12, header.begin() + 16, "IHDR")) {
    ThrowFailure(MakeError(got < header.size() ? ImageFault::kTruncated
                                               : ImageFault::kDamaged),
                 "png_read", path);
  }
  // Decided before anything is decoded: a small file may stand for an
  // image that would fill the memory.
  const std::uint64_t pixels =
      std::uint64_t{BigEndian(&header[16])} * BigEndian(&header[20]);
  if (pixels > rules.max_pixels) return Kept(KeepWhy::kTooLarge, png_size);

  Conversion conversion;
  conversion.png_size = png_size;
  conversion.jpg_name = JpegNameOf(name);
  if (folder.KindOfEntry(conversion.jpg_name)) {
    conversion.decision = Decision::kExisting;
    return conversion;
  }
  const JpegSettings settings{rules.quality, rules.max_pixels};
  std::string temporary;
  std::unique_ptr<File> jpg;
  if (!rules.dry_run)
    jpg = CreateTemporary(folder, conversion.jpg_name, temporary);
  FileWriter out(jpg.get());
  std::optional<Unfit> unfit;
  bool placed = false;
  try {
    FileReader in(*png);
    unfit = PngToJpeg(in, out, settings, path);
    if (unfit) {
      conversion.why = WhyOf(*unfit);
    } else if (conversion.jpg_size = out.size();
               out.size() * 10 > png_size * 9) {
      // Not at least 10 % smaller: not worth a second file.
      conversion.why = KeepWhy::kNotSmaller;
    } else if (jpg == nullptr) {
      conversion.decision = Decision::kConverted;
    } else {
      jpg->Sync();
      if (rules.before_placing) {
        rules.before_placing(*jpg, folder, conversion.jpg_name);
      }
      jpg->Close();
      jpg.reset();
      placed = folder.RenameNoReplace(temporary, conversion.jpg_name);
      // Another program made NAME.jpg meanwhile: that one stays.
      conversion.decision = placed ? Decision::kConverted : Decision::kExisting;
    }
  } catch (...) {
    // Not handled here: the temporary file goes, then the failure goes on.
    jpg.reset();
    if (!temporary.empty()) {
      try {
        folder.RemoveFile(temporary);
      } catch (...) {
        // Swallowed: the failure to tell is the first; what is left has a
        // hidden, temporary name that no walk takes.
      }
    }
    throw;
  }
  if (!temporary.empty() && !placed) {
    jpg.reset();
    folder.RemoveFile(temporary);
  }
  return conversion;
}

}  // namespace png2jpg
