/*
 * Feeds Filter from memory and checks that its output and count don't depend on where the reads
 * are cut or on the piece size. One FakeStream supplies the text and a second collects the result,
 * which is compared with a text worked out as a whole. With a Chooser over a FakeFolder, the tests
 * also check which occurrences are left alone and the line reported.
 */
#include "rewrite/filter.h"

#include <gtest/gtest.h>

#include "fake_folder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace png2jpg {
namespace {

/// A stream in memory that hands its input over in the given cuts, and
/// keeps what is written.
class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::string input = {},
                      std::vector<std::size_t> cuts = {})
      : input_(std::move(input)), cuts_(std::move(cuts)) {}

  // Stops at the first cut beyond the position, so the cuts must be in ascending order. With the
  // cut 3, an input of 11 bytes and a size of 4, the calls give 3, 4, 4 and then 0 bytes. A cut at
  // 0 or past the end changes nothing, so 0 comes back only at the end of the input, or for a size
  // of 0.
  std::size_t Read(char* data, std::size_t size) override {
    std::size_t end = input_.size();
    for (const std::size_t cut : cuts_) {
      if (cut > at_) {
        end = std::min(end, cut);
        break;
      }
    }
    const std::size_t n = std::min(size, end - at_);
    input_.copy(data, n, at_);
    at_ += n;
    return n;
  }

  void Write(const char* data, std::size_t size) override {
    output.append(data, size);
  }

  std::string output;

 private:
  std::string input_;
  std::vector<std::size_t> cuts_;
  std::size_t at_ = 0;
};

std::string Expected(std::string text) {
  for (std::size_t at = text.find(".png"); at != std::string::npos;
       at = text.find(".png", at + 4)) {
    text.replace(at, 4, ".jpg");
  }
  return text;
}

TEST(FilterTest, ChosenAsFromTheWholeTextWhereverTheReadsAreCut) {
  // --only-existing on a stream: only a.png has its .jpg. A name reaches
  // back across reads, and the byte after an occurrence decides too
  // ("a.pngs" names no image).
  FakeFolder here(".");
  here.AddFile("a.jpg", "");
  // AddFolder returns a handle that shares the folder's node, so the file added through this
  // temporary stays in the tree. The 300-byte name is far longer than the small pieces below.
  here.AddFolder(std::string(300, 'x')).AddFile("a.jpg", "");
  const std::string text =
      "<img src=\"a.png\">\n<img src=\"b.png\"> a.pngs\n"
      "<img src=\"" + std::string(300, 'x') + "/a.png\"> url(a.png)";
  const std::string want =
      "<img src=\"a.jpg\">\n<img src=\"b.png\"> a.pngs\n"
      "<img src=\"" + std::string(300, 'x') + "/a.jpg\"> url(a.jpg)";
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{4}, std::size_t{7}, kPieceSize}) {
    for (std::size_t cut = 0; cut <= text.size(); cut += 13) {
      Chooser chooser(here, nullptr, "");
      chooser.Reporting(true);
      FakeStream in(text, {cut});
      FakeStream out;
      EXPECT_EQ(Filter(in, out, {}, piece, &chooser), 3u);
      EXPECT_EQ(out.output, want) << "piece " << piece << ", cut " << cut;
      ASSERT_EQ(chooser.lefts().size(), 1u);
      EXPECT_EQ(chooser.lefts()[0].line, 2u) << "piece " << piece;
    }
  }
}

TEST(FilterTest, OccurrenceSplitAtEveryOffsetAcrossReads) {
  // Five matches: without a chooser the one in .pngg counts too, while .PNG does not. In .pn.png a
  // match begun at the first dot fails at the second, which starts a real one.
  const std::string text = "a.png..png.pn.png.x.pngg .PNG x.png";
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{5}, kPieceSize}) {
    for (std::size_t first = 0; first <= text.size(); ++first) {
      // The second cut leaves one or three bytes for the read between the cuts, or, at the end of
      // the text, adds no cut.
      for (const std::size_t second : {first + 1, first + 3, text.size()}) {
        FakeStream in(text, {first, second});
        FakeStream out;
        const std::uint64_t count = Filter(in, out, {}, piece);
        ASSERT_EQ(out.output, Expected(text)) << piece << " " << first;
        EXPECT_EQ(count, 5u);
      }
    }
  }
}

TEST(FilterTest, DryRunCountsAndWritesNothing) {
  // The cut falls inside the first .png, after "a.p", so the count must also hold across reads.
  FakeStream in("a.png b.png", {3});
  FakeStream out;
  Rules rules;
  rules.dry_run = true;
  EXPECT_EQ(Filter(in, out, rules, 4), 2u);
  EXPECT_EQ(out.output, "");
}

TEST(FilterTest, EmptyInput) {
  FakeStream in;
  FakeStream out;
  EXPECT_EQ(Filter(in, out, {}), 0u);
  EXPECT_EQ(out.output, "");
}

}  // namespace
}  // namespace png2jpg
