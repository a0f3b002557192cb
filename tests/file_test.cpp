/*
 * Runs RewriteFile on real files in the folder dir_ and checks what is left on the disk: the
 * bytes, and also the links, the permissions and the modification time. A test puts a page there,
 * passes its path through Utf8 and reads the page back afterwards. Cases that must be refused go
 * through ExpectFailure instead. Listing shows whether a call left a file behind.
 */
#include "os/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "rewrite/rewrite.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// u8string() gives char8_t text, so its bytes are copied one by one into the plain string that
// RewriteFile is given.
std::string Utf8(const fs::path& path) {
  const std::u8string name = path.u8string();
  return {name.begin(), name.end()};
}

// Sorted, because a directory iterator promises no order and two listings are compared as wholes.
std::vector<fs::path> Listing(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  return names;
}

// Expects the rewrite to fail with an error that names the call and path.
void ExpectFailure(const std::string& path) {
  try {
    RewriteFile(path);
    ADD_FAILURE() << "no exception for " << path;
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("(" + path + "): "), std::string::npos)
        << e.what();
  }
}

using RealFileTest = TempDirTest;

TEST_F(RealFileTest, RewritesInPlaceKeepingLinksAndPermissions) {
  // The s suffix keeps the zero byte and all after it; as a plain C string the page would end
  // there.
  const std::string page = "<img src=\"a.png\">\0\xff.PNG b.png"s;
  const fs::path path = Put("index.htm", page);
  const fs::path link = dir_ / "link.htm";
  // The second name has to exist before the rewrite: it shows the new text only if the same file
  // was written, not one put in its place.
  fs::create_hard_link(path, link);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  const fs::perms mode = fs::status(path).permissions();
  const std::uintmax_t links = fs::hard_link_count(path);
  const std::vector<fs::path> before = Listing(dir_);

  RewriteFile(Utf8(path));

  const std::string expected = "<img src=\"a.jpg\">\0\xff.PNG b.jpg"s;
  EXPECT_EQ(Get(path), expected);
  EXPECT_EQ(Get(link), expected);  // the same file, not a new one
  EXPECT_EQ(fs::file_size(path), page.size());
  EXPECT_EQ(fs::hard_link_count(path), links);
  EXPECT_EQ(fs::status(path).permissions(), mode);
  EXPECT_EQ(Listing(dir_), before);
}

TEST_F(RealFileTest, OccurrencesAcrossPiecesOfARealFile) {
  std::string page(3 * kPieceSize + 10, 'x');
  // The second occurrence has two bytes on each side of kPieceSize, the third has one byte before
  // 2 * kPieceSize and three after, and the last ends the file.
  for (const std::size_t at :
       {std::size_t{0}, kPieceSize - 2, 2 * kPieceSize - 1, page.size() - 4}) {
    page.replace(at, 4, ".png");
  }
  const fs::path path = Put("dump.sql", page);
  RewriteFile(Utf8(path));
  std::string expected = page;
  for (std::size_t at = expected.find(".png"); at != std::string::npos;
       at = expected.find(".png", at)) {
    expected.replace(at, 4, ".jpg");
  }
  EXPECT_EQ(Get(path), expected);
}

TEST_F(RealFileTest, FileWithoutOccurrencesGetsANewModificationTime) {
  // An upper-case .PNG is no match here, so the bytes must stay as they are while the time still
  // moves on.
  const fs::path path = Put("plain.css", "body { color: red; } .PNG");
  const auto long_ago =
      fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(path, long_ago);
  RewriteFile(Utf8(path));
  EXPECT_EQ(Get(path), "body { color: red; } .PNG");
  EXPECT_GT(fs::last_write_time(path),
            fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(RealFileTest, NamesOutsideAsciiWork) {
  const fs::path path = Put("caf\xc3\xa9 \xe2\x9c\x93.htm", "x.png");
  RewriteFile(Utf8(path));
  EXPECT_EQ(Get(path), "x.jpg");
}

TEST_F(RealFileTest, EmptyFileStaysEmpty) {
  const fs::path path = Put("empty.htm", "");
  RewriteFile(Utf8(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(RealFileTest, MissingFileFailsAndIsNotCreated) {
  const fs::path path = dir_ / "typo.htm";
  ExpectFailure(Utf8(path));
  EXPECT_FALSE(fs::exists(path));
  // The folder held nothing before, so this also catches a leftover under another name.
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(RealFileTest, EmptyPathAndDirectoryFail) {
  ExpectFailure("");
  ExpectFailure(Utf8(dir_));
}

}  // namespace
}  // namespace png2jpg
