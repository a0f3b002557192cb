// The conversion on this system's codec and folders (not on Windows, whose
// build has no codec yet).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "os/dir.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

// The checksum that PNG puts after each chunk, worked out bit by bit, lowest bit first. The
// register starts as all ones and is inverted at the end; a decoder that checks it would reject
// the image without either step.
std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const char c : bytes) {
    // Where char is signed, a byte above 0x7f would otherwise extend its sign and flip the upper
    // 24 bits as well.
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      // Zero minus the low bit is either 0 or, by unsigned wrap, all ones, so the polynomial is
      // mixed in just when the bit shifted out was 1.
      crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first: 96 becomes 00 00 00 60. The braces build
// the string from four characters, so zero bytes are kept.
std::string BigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The length counts the data alone, while the checksum covers the kind and the data. An empty
// chunk such as IEND therefore has length 0 but still a checksum over its four letters.
std::string Chunk(const std::string& kind, const std::string& data) {
  return BigEndian(static_cast<std::uint32_t>(data.size())) + kind + data +
         BigEndian(Crc32(kind + data));
}

// An RGB gradient, its rows stored uncompressed (deflate's stored blocks):
// a PNG far larger than its JPEG.
std::string GradientPng(std::uint32_t width, std::uint32_t height) {
  // The raw image: one filter byte per row, then three bytes per pixel. At 96 by 64 that is 64 *
  // (1 + 288) = 18496 bytes.
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      rows += static_cast<char>(x * 255 / width);
      rows += static_cast<char>(y * 255 / height);
      rows += static_cast<char>(128);
    }
  }
  // The two bytes of the zlib header; the format wants them, read as one big-endian number, to be
  // a multiple of 31, and 0x7801 is 31 * 991.
  std::string stream = "\x78\x01";
  // The two sums of Adler-32, taken over the raw rows and not over the blocks that wrap them.
  // Reducing at each step keeps both below 65521, so each fits its 16-bit half of the result.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : rows) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, so it holds at most 65535 bytes and larger images need
  // several.
  for (std::size_t at = 0; at < rows.size(); at += 65535) {
    const std::size_t size = std::min<std::size_t>(65535, rows.size() - at);
    // The lowest bit marks the last block; the zero bits above it choose the stored type.
    stream += at + size == rows.size() ? '\1' : '\0';
    const auto length = static_cast<std::uint16_t>(size);
    const auto complement = static_cast<std::uint16_t>(~length);
    // Deflate writes the length and its complement with the low byte first, unlike the integers of
    // PNG and the Adler sum below.
    stream += {static_cast<char>(length & 0xff), static_cast<char>(length >> 8),
               static_cast<char>(complement & 0xff),
               static_cast<char>(complement >> 8)};
    stream += rows.substr(at, size);
  }
  stream += BigEndian((b << 16) | a);
  // Eight bits per sample, color type RGB, then the default compression, filter and no
  // interlacing. The explicit 5 is needed because the literal holds zero bytes, at which the
  // string would otherwise end.
  const std::string header = BigEndian(width) + BigEndian(height) +
                             std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("IDAT", stream) + Chunk("IEND", "");
}

// A real folder in which another program makes `jpg_name` just before the
// conversion's rename.
class RacedFolder final : public Folder {
 public:
  // Takes over the folder. The second argument is a full path, since the rival file is written
  // directly and not through the folder.
  RacedFolder(std::unique_ptr<Folder> folder, std::filesystem::path jpg)
      : folder_(std::move(folder)), jpg_(std::move(jpg)) {}

  const std::string& path() const override { return folder_->path(); }
  std::string PathOf(const std::string& name) const override {
    return folder_->PathOf(name);
  }
  ObjectId Id() override { return folder_->Id(); }
  std::vector<Entry> Entries() override { return folder_->Entries(); }
  // The folder returned is the real one, not wrapped, so a rename made through it meets no rival.
  std::unique_ptr<Folder> OpenFolder(const std::string& name) override {
    return folder_->OpenFolder(name);
  }
  std::optional<EntryKind> KindOfEntry(const std::string& name) override {
    return folder_->KindOfEntry(name);
  }
  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    return folder_->OpenForReading(name);
  }
  bool HoldsRegularFile(const std::string& relative, Reach reach) override {
    return folder_->HoldsRegularFile(relative, reach);
  }
  void CheckMayWrite(const std::string& name) override {
    folder_->CheckMayWrite(name);
  }
  std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                        const ObjectId& expected) override {
    return folder_->ReopenForUpdate(name, expected);
  }
  std::unique_ptr<Folder> OpenParent(const std::string& path,
                                     const ObjectId& expected) override {
    return folder_->OpenParent(path, expected);
  }
  std::unique_ptr<Folder> ReopenFolder(const std::string& name,
                                       const ObjectId& expected) override {
    return folder_->ReopenFolder(name, expected);
  }
  std::unique_ptr<File> CreateNewFile(const std::string& name) override {
    return folder_->CreateNewFile(name);
  }
  bool RenameNoReplace(const std::string& from,
                       const std::string& to) override {
    // The unnamed stream closes at the end of this statement, so the rival file is complete on
    // disk before the real rename looks for it.
    std::ofstream(jpg_, std::ios::binary) << "theirs";
    return folder_->RenameNoReplace(from, to);
  }
  void RemoveFile(const std::string& name) override {
    folder_->RemoveFile(name);
  }

 private:
  std::unique_ptr<Folder> folder_;
  std::filesystem::path jpg_;
};

using ConvertTest = TempDirTest;

// Each letter of the new ending takes the case of the letter it replaces: pNg becomes jPg.
TEST_F(ConvertTest, NamesOfImagesAndTheirJpegs) {
  const std::array<std::pair<std::string, std::string>, 4> images = {{
      {"a.png", "a.jpg"},
      {"Hero.PNG", "Hero.JPG"},
      {"x.pNg", "x.jPg"},
      {"my photo.png", "my photo.jpg"},
  }};
  for (const auto& [png, jpg] : images) {
    EXPECT_TRUE(HasPngName(png)) << png;
    EXPECT_EQ(JpegNameOf(png), jpg);
  }
  // A name needs something before the dot, so .png alone is no image, and the ending must include
  // the dot.
  for (const char* name : {".png", "png", "a.pn", "a.png.txt", "a.jpg", "apng"})
    EXPECT_FALSE(HasPngName(name)) << name;
}

TEST_F(ConvertTest, WritesTheJpegAndLeavesNoOtherFile) {
  const std::string png = GradientPng(96, 64);
  Put("a.png", png);
  const std::unique_ptr<Folder> folder = png2jpg::OpenFolder(dir_.string());
  const Conversion done = ConvertImage(*folder, "a.png", {});
  EXPECT_EQ(done.decision, Decision::kConverted);
  EXPECT_EQ(done.png_size, png.size());
  EXPECT_EQ(done.jpg_size, std::filesystem::file_size(dir_ / "a.jpg"));
  // The marker that starts a JPEG.
  EXPECT_EQ(Get(dir_ / "a.jpg").substr(0, 2), "\xff\xd8");
  EXPECT_EQ(Get(dir_ / "a.png"), png);
  // The image and its JPEG; a temporary file left behind would make three. The empty braces are
  // the end iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(ConvertTest, AJpegMadeMeanwhileIsNeverReplaced) {
  Put("a.png", GradientPng(96, 64));
  RacedFolder folder(png2jpg::OpenFolder(dir_.string()), dir_ / "a.jpg");
  const Conversion done = ConvertImage(folder, "a.png", {});
  // Losing the race is an ordinary outcome, reported as an existing JPEG, and not an exception.
  EXPECT_EQ(done.decision, Decision::kExisting);
  EXPECT_EQ(Get(dir_ / "a.jpg"), "theirs");
  // The temporary file went.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(ConvertTest, ADryRunOnlyMeasures) {
  Put("a.png", GradientPng(96, 64));
  const std::unique_ptr<Folder> folder = png2jpg::OpenFolder(dir_.string());
  ConvertRules rules;
  rules.dry_run = true;
  const Conversion done = ConvertImage(*folder, "a.png", rules);
  // The decision is the one a real run would give, and the size comes from an actual encoding, but
  // the folder must still hold just the PNG.
  EXPECT_EQ(done.decision, Decision::kConverted);
  EXPECT_GT(done.jpg_size, 0U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
}  // namespace png2jpg
