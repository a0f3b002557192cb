#include "rewrite/rewrite.h"

#include <gtest/gtest.h>

#include "fake_file.h"

namespace png2jpg {
namespace {

using Step = FakeFile::Step;

const std::string kPage =
    ".png<img src=\"a.png\"> <a href=\"b.PNG\">x.pngs</a>.png";
const std::string kRewritten =
    ".jpg<img src=\"a.jpg\"> <a href=\"b.PNG\">x.jpgs</a>.jpg";

TEST(RewriteTest, RewritesInPlaceAndCloses) {
  for (const std::size_t most :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    FakeFile file(kPage);
    file.most_per_call = most;  // partial transfers are completed
    RewriteOpenFile(file, "page.htm");
    EXPECT_EQ(file.content, kRewritten) << most;
    EXPECT_TRUE(file.closed);
  }
}

TEST(RewriteTest, WritesBackFileWithoutOccurrences) {
  FakeFile file("no references here");
  RewriteOpenFile(file, "page.htm");
  EXPECT_EQ(file.content, "no references here");
  EXPECT_EQ(file.writes, 1u);
  EXPECT_TRUE(file.closed);
}

TEST(RewriteTest, EmptyFileIsNeitherReadNorWritten) {
  FakeFile file("");
  file.fail_at = Step::kRead;  // a read would throw
  RewriteOpenFile(file, "empty.htm");
  EXPECT_EQ(file.content, "");
  EXPECT_EQ(file.writes, 0u);
  EXPECT_TRUE(file.closed);
}

TEST(RewriteTest, FailureAtEachStepThrowsAndWritesNothingBeforeTheWrite) {
  struct Row {
    Step step;
    std::string content_after;
  };
  const Row rows[] = {
      {Step::kLength, kPage},     {Step::kRead, kPage},
      {Step::kRewind, kPage},     {Step::kWrite, kPage},
      {Step::kClose, kRewritten},  // written, but the run must still fail
  };
  for (const Row& row : rows) {
    FakeFile file(kPage);
    file.fail_at = row.step;
    EXPECT_THROW(RewriteOpenFile(file, "page.htm"), std::system_error)
        << static_cast<int>(row.step);
    EXPECT_EQ(file.content, row.content_after) << static_cast<int>(row.step);
    EXPECT_FALSE(file.closed);
  }
}

TEST(RewriteTest, FileThatEndsEarlyIsAFailureAndIsNotWritten) {
  FakeFile file(kPage);
  file.shrink_to = 10;
  try {
    RewriteOpenFile(file, "page.htm");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("read(page.htm): file ended early", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(file.content, kPage.substr(0, 10));
  EXPECT_EQ(file.writes, 0u);
}

}  // namespace
}  // namespace png2jpg
