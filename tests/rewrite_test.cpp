#include "rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fake_file.h"

namespace png2jpg {
namespace {

using Step = FakeFile::Step;

const std::string kPage =
    ".png<img src=\"a.png\"> <a href=\"b.PNG\">x.pngs</a>.png";
const std::string kRewritten =
    ".jpg<img src=\"a.jpg\"> <a href=\"b.PNG\">x.jpgs</a>.jpg";

// The replace as plainly as it can be written, to compare with.
std::string Expected(std::string text) {
  for (std::size_t at = text.find(".png"); at != std::string::npos;
       at = text.find(".png", at + 4)) {
    text.replace(at, 4, ".jpg");
  }
  return text;
}

// Occurrences, near misses and replaced forms side by side at random
// offsets, densely.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const char* const pieces[] = {".png", ".png", ".jpg", ".pn", "png",
                                ".",    "g",    "x",    ".PNG"};
  std::string text;
  while (text.size() < size) text += pieces[random() % std::size(pieces)];
  text.resize(size);
  return text;
}

constexpr std::size_t kPieces[] = {1, 2, 5, 16, 64, 4096};
constexpr std::size_t kTransfers[] = {1, 3,
                                      std::numeric_limits<std::size_t>::max()};

TEST(RewriteTest, EveryPieceSizeAndTransferSize) {
  // Small pieces put occurrences across every piece boundary, make dense and
  // sparse stretches side by side, and (40000 one-byte pieces) stretches of
  // several pieces.
  const std::string sparse =
      std::string(100, 'x') + ".png" + std::string(37, 'y') + ".png" + ".png";
  for (const std::string& text :
       {kPage, sparse, Noise(3000, 1), Noise(40000, 2), std::string(".png")}) {
    for (const std::size_t piece : kPieces) {
      for (const std::size_t most : kTransfers) {
        if (text.size() > 5000 && (most != 3 || piece > 2)) continue;
        FakeFile file(text);
        file.most_per_call = most;  // partial transfers are completed
        RewriteOpenFile(file, piece);
        ASSERT_EQ(file.content, Expected(text))
            << text.size() << " " << piece << " " << most;
        EXPECT_TRUE(file.synced);
        EXPECT_TRUE(file.closed);
      }
    }
  }
}

TEST(RewriteTest, WritesOnlyTheBytesThatChange) {
  // Two bytes per occurrence of a sparse file, in one write each.
  FakeFile sparse(std::string(5000, 'x') + "a.png" + std::string(9000, 'y') +
                  "b.png");
  RewriteOpenFile(sparse, 4096);
  EXPECT_EQ(sparse.bytes_written, 4u);
  EXPECT_EQ(sparse.writes, 2u);
  // A dense stretch is written as one span, from the first change to the
  // last.
  FakeFile dense(std::string(50, 'x') + std::string(40, 'z') + "1.png2.png" +
                 "3.png4.png5.png6.png7.png8.png9.png" + std::string(50, 'x'));
  RewriteOpenFile(dense, 4096);
  EXPECT_EQ(dense.writes, 1u);
  EXPECT_EQ(dense.bytes_written, 8 * 5u + 2);
}

TEST(RewriteTest, FileWithoutOccurrencesIsOnlyMarkedModified) {
  FakeFile file("no references here, .PNG .pn g");
  RewriteOpenFile(file);
  EXPECT_EQ(file.content, "no references here, .PNG .pn g");
  EXPECT_EQ(file.writes, 0u);
  EXPECT_TRUE(file.marked);
  EXPECT_FALSE(file.synced);
  EXPECT_TRUE(file.closed);
}

TEST(RewriteTest, EmptyFileIsLeftAlone) {
  FakeFile file("");
  RewriteOpenFile(file);
  EXPECT_EQ(file.content, "");
  EXPECT_EQ(file.writes, 0u);
  EXPECT_FALSE(file.marked);
  EXPECT_TRUE(file.closed);
}

TEST(RewriteTest, FailureAtEachStepThrows) {
  const std::string half =
      ".jpg<img src=\"a.jpg\"> <a href=\"b.PNG\">x.pngs</a>.png";
  struct Row {
    Step step;
    std::size_t after;  // calls of the step that succeed first
    std::string text;
    std::string content_after;
  };
  const Row rows[] = {
      {Step::kLength, 0, kPage, kPage},  // taking the length
      {Step::kReadAt, 0, kPage, kPage},
      {Step::kReadAt, 1, kPage, kPage},  // the read beyond the end
      {Step::kLength, 1, kPage, kPage},  // the check before the writes
      {Step::kCheckWritable, 0, kPage, kPage},
      {Step::kReadAt, 2, kPage, kPage},  // an occurrence read again
      {Step::kWriteAt, 0, kPage, kPage},
      {Step::kWriteAt, 2, kPage, half},  // each occurrence old or new
      {Step::kSync, 0, kPage, kRewritten},
      {Step::kLength, 2, kPage, kRewritten},  // the check after the sync
      {Step::kClose, 0, kPage, kRewritten},
      {Step::kMarkModified, 0, "a.PNG", "a.PNG"},
      {Step::kClose, 0, "a.PNG", "a.PNG"},
  };
  for (const Row& row : rows) {
    FakeFile file(row.text);
    file.fail_at = row.step;
    file.fail_after = row.after;
    EXPECT_THROW(RewriteOpenFile(file), std::system_error)
        << FakeFile::Name(row.step) << " after " << row.after;
    EXPECT_EQ(file.content, row.content_after)
        << FakeFile::Name(row.step) << " after " << row.after;
    EXPECT_FALSE(file.closed);
  }
}

TEST(RewriteTest, WriteCutInsideAnOccurrenceIsMended) {
  // Each transfer size cuts the spans somewhere else; the write after the
  // first fails. Whatever was cut, each occurrence is whole, old or new, and
  // no other byte has changed.
  const std::string text = Noise(600, 3);
  const std::string done = Expected(text);
  for (const std::size_t piece : {std::size_t{16}, kPieceSize}) {
    for (std::size_t most = 1; most <= 40; ++most) {
      FakeFile file(text);
      file.most_per_call = most;
      file.fail_at = Step::kWriteAt;
      file.fail_after = 1;
      EXPECT_THROW(RewriteOpenFile(file, piece), std::system_error);
      for (std::size_t at = 0; at < text.size(); ++at) {
        const bool in_occurrence =
            text[at] != done[at] || (at > 0 && text[at - 1] != done[at - 1]);
        if (in_occurrence) continue;
        ASSERT_EQ(file.content[at], text[at]) << piece << " " << most;
      }
      for (std::size_t at = text.find(".png"); at != std::string::npos;
           at = text.find(".png", at + 4)) {
        const std::string now = file.content.substr(at, 4);
        ASSERT_TRUE(now == ".png" || now == ".jpg")
            << now << " at " << at << ", " << piece << " " << most;
      }
    }
  }
}

TEST(RewriteTest, FileChangedByAnotherProgram) {
  struct Row {
    const char* what;
    std::size_t piece;
    std::string text;
    // Acts on the content at the read of this offset (npos: the read
    // beyond the end, between the two passes), once.
    std::size_t at_read;
    std::function<void(std::string&)> act;
    bool fails;
    std::string content_after;
  };
  const std::string dense = "1.png2.png3.png4.png5.png6.png7.png8.png9.png";
  const auto npos = std::string::npos;
  const Row rows[] = {
      {"shrinks while read", 16, kPage, 16,
       [](std::string& c) { c.resize(20); }, true, kPage.substr(0, 20)},
      {"truncated between the passes", 16, kPage, npos,
       [](std::string& c) { c.resize(10); }, true, kPage.substr(0, 10)},
      {"grows", kPieceSize, kPage, npos, [](std::string& c) { c += "x.png"; },
       true, kPage + "x.png"},
      {"a byte that is not .png edited", kPieceSize, kPage, npos,
       [](std::string& c) { c[5] = 'I'; }, false,
       ".jpg<Img src=\"a.jpg\"> <a href=\"b.PNG\">x.jpgs</a>.jpg"},
      {"an occurrence gone, sparse", kPieceSize, kPage, npos,
       [](std::string& c) { c[16] = 'P'; }, true,
       ".jpg<img src=\"a.Png\"> <a href=\"b.PNG\">x.pngs</a>.png"},
      {"an occurrence gone, dense", kPieceSize, dense, npos,
       [](std::string& c) { c[28] = 'P'; }, true,
       "1.png2.png3.png4.png5.png6.pPg7.png8.png9.png"},
      {"an occurrence added, dense", kPieceSize, dense + ".pnx", npos,
       [](std::string& c) { c.back() = 'g'; }, true, dense + ".png"},
  };
  for (const Row& row : rows) {
    FakeFile file(row.text);
    bool acted = false;
    file.on_read = [&](std::uint64_t offset, std::string& content) {
      const bool now = row.at_read == npos ? offset >= content.size()
                                           : offset == row.at_read;
      if (now && !acted) row.act(content);
      acted = acted || now;
    };
    if (row.fails) {
      try {
        RewriteOpenFile(file, row.piece);
        ADD_FAILURE() << row.what << ": no exception";
      } catch (const std::system_error& e) {
        // "call(path): reason"
        EXPECT_NE(std::string(e.what()).find("(page.htm): "), std::string::npos)
            << e.what();
      }
    } else {
      RewriteOpenFile(file, row.piece);
    }
    EXPECT_EQ(file.content, row.content_after) << row.what;
  }
}

}  // namespace
}  // namespace png2jpg
