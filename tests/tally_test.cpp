/*
 * Checks the text a Tally writes and the escaping of the paths in it. The fixture opens two real
 * files to stand for standard output and standard error. Tests of the output feed a Tally results,
 * call Finish and compare each file's whole content: the listing goes to the first stream,
 * failures and the summary to the second.
 */
#include "app/tally.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "os/error.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

TEST(EscapedPathTest, WhatWouldBreakALineOrAColumn) {
  // Control bytes without a short escape become three octal digits: 0x1f is 31, so \037, and 0x7f
  // is 127, so \177. The explicit length 4 keeps the NUL, at which a plain literal would end.
  const std::pair<std::string, std::string> rows[] = {
      {"site/a b.htm", "site/a b.htm"},
      {"new\nline.htm", "new\\nline.htm"},
      {"tab\t.htm", "tab\\t.htm"},
      {"back\\slash", "back\\\\slash"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {std::string("nul\0", 4), "nul\\000"},
      {"caf\xc3\xa9.htm", "caf\xc3\xa9.htm"},  // UTF-8 as it is
      {"\xff", "\xff"},
  };
  for (const auto& [path, escaped] : rows)
    EXPECT_EQ(EscapedPath(path), escaped);
}

// The tally's two streams, as files of the test's own.
class TallyTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base goes first, since Open builds its paths from dir_.
    TempDirTest::SetUp();
    out_ = Open("out");
    err_ = Open("err");
  }
  void TearDown() override {
    // Closed before the folder is removed, because Windows refuses to delete a file that is still
    // open.
    std::fclose(out_);
    std::fclose(err_);
    TempDirTest::TearDown();
  }

  // Binary mode keeps a newline one byte on every platform, and "w+" lets Read take back what was
  // written through the same stream.
  std::FILE* Open(const char* name) {
    return std::fopen((dir_ / name).string().c_str(), "w+b");
  }

  static std::string Read(std::FILE* stream) {
    // C requires a flush or a seek between writing and reading one stream; the rewind also makes
    // Read return everything from the start.
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    // An int, so that a 0xff byte is not taken for EOF.
    for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

Outcome Changed(std::uint64_t count) {
  Outcome outcome;
  outcome.changed = count;
  return outcome;
}

TEST_F(TallyTest, ALinePerFileAndFailureThenTheSummary) {
  Tally tally(true, false, out_, err_);
  tally.FileChanged("site/a.htm", 3);
  tally.FileDone("site/b.css", Changed(1));
  tally.FileDone("site/none.htm", Changed(0));  // no line
  tally.Counted(2);                             // standard input's
  tally.Failed("site/c.htm", "pwrite", "No space left on device");
  tally.Failed("site/d\n.htm", "", "out of memory");
  tally.Failed("", "", "bad command line");
  // The summary's 6 references are 3 + 1 + 2, in 3 files because the one with no changes doesn't
  // count.
  tally.Finish(3);
  EXPECT_EQ(Read(out_), "3\tsite/a.htm\n1\tsite/b.css\n");
  EXPECT_EQ(Read(err_),
            "png2jpg-refs: site/c.htm: pwrite: No space left on device\n"
            "png2jpg-refs: site/d\\n.htm: out of memory\n"
            "png2jpg-refs: bad command line\n"
            "png2jpg-refs: 6 references in 3 files changed, 3 files failed\n");
}

TEST_F(TallyTest, ReferencesLeftAloneFollowTheirFilesLine) {
  Tally tally(true, true, out_, err_);
  Outcome outcome = Changed(1);
  outcome.lefts = {{4, "x.png", "no x.jpg"},
                   {9, "tab\t.png", "another\nserver"}};
  // Five left but only two listed, so the listing ends with "and 3 more"; with the one in q.htm
  // the summary has 6.
  outcome.left_total = 5;
  tally.FileDone("p\\.htm", outcome);
  Outcome only_left;
  only_left.lefts = {{1, "/y.png", "no y.jpg"}};
  only_left.left_total = 1;
  tally.FileDone("q.htm", only_left);
  tally.Finish(0);
  EXPECT_EQ(Read(out_),
            "1\tp\\\\.htm\n"
            "p\\\\.htm:4: left x.png: no x.jpg\n"
            "p\\\\.htm:9: left tab\\t.png: another\\nserver\n"
            "p\\\\.htm: and 3 more references left\n"
            "q.htm:1: left /y.png: no y.jpg\n");
  EXPECT_EQ(Read(err_),
            "png2jpg-refs: 1 reference in 1 file would change, 0 files "
            "failed, 6 references left alone\n");
}

TEST_F(TallyTest, OneOfEachIsSingular) {
  Tally tally(true, false, out_, err_);
  tally.FileChanged("-", 1);
  // No failure was reported here, so the summary's one failed file comes from this argument.
  tally.Finish(1);
  EXPECT_EQ(Read(err_),
            "png2jpg-refs: 1 reference in 1 file changed, 1 file failed\n");
}

TEST_F(TallyTest, WithoutAListingNothingIsWritten) {
  Tally tally(false, false, out_, err_);
  Outcome outcome = Changed(2);
  outcome.lefts = {{1, "x.png", "no x.jpg"}};
  outcome.left_total = 1;
  tally.FileDone("a.htm", outcome);
  tally.FileChanged("b.htm", 1);
  tally.Failed("c.htm", "open", "No such file or directory");
  tally.CheckOutput();
  tally.Finish(1);
  EXPECT_EQ(Read(out_), "");
  EXPECT_EQ(Read(err_), "");
}

TEST_F(TallyTest, AListingThatCannotBeWrittenIsAFailure) {
  // SetUp has already created "out", so it opens for reading, and writes to this stream then fail.
  std::FILE* read_only = std::fopen((dir_ / "out").string().c_str(), "rb");
  ASSERT_NE(read_only, nullptr);
  Tally tally(true, false, read_only, err_);
  tally.FileChanged("a.htm", 1);
  try {
    tally.CheckOutput();
    // Reached only if CheckOutput returns without throwing.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.call(), "write");
    EXPECT_EQ(e.path(), "<stdout>");
  }
  std::fclose(read_only);
}

TEST_F(TallyTest, EachImageDecisionHasItsLineAndTheSummaryItsCounts) {
  Tally tally(true, true, out_, err_);
  Conversion converted;
  converted.decision = Decision::kConverted;
  converted.png_size = 412 * 1024;
  converted.jpg_size = 61 * 1024 + 100;
  tally.ImageDone("img/hero.png", converted);
  Conversion existing;
  existing.decision = Decision::kExisting;
  existing.jpg_name = "b.JPG";
  tally.ImageDone("b.PNG", existing);
  // The decision stays at its default, which is expected to read as "keep".
  Conversion kept;
  kept.why = KeepWhy::kTransparency;
  tally.ImageDone("img/logo.png", kept);
  Conversion larger;
  larger.why = KeepWhy::kNotSmaller;
  larger.png_size = 300;
  larger.jpg_size = 20 << 20;
  tally.ImageDone("icon.png", larger);
  tally.Finish(0);
  EXPECT_EQ(Read(out_),
            "convert: img/hero.png 412 KiB -> 61 KiB\n"
            "convert: b.PNG: b.JPG already there\n"
            "keep: img/logo.png: transparency\n"
            "keep: icon.png: JPEG not 10 % smaller (300 B -> 20 MiB)\n");
  // The converted image and the one with an existing JPEG count together as 2.
  EXPECT_EQ(Read(err_),
            "png2jpg-refs: 0 references in 0 files would change, 0 files "
            "failed, 2 images would be JPEG, 2 kept\n");
}

}  // namespace
}  // namespace png2jpg
