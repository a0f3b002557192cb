#include "rewrite/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fake_file.h"
#include "plain_replace.h"
#include "rewrite/diff_output.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

using namespace std::string_literals;

// A stream that keeps what is written, and the largest write.
class Sink final : public Stream {
 public:
  std::size_t Read(char* /*data*/, std::size_t /*size*/) override { return 0; }
  void Write(const char* data, std::size_t size) override {
    text.append(data, size);
    largest = std::max(largest, size);
  }
  std::string text;
  std::size_t largest = 0;
};

struct Printed {
  std::string text;
  std::uint64_t changed = 0;
};

Printed Diff(const std::string& content, DiffOptions options = {},
             std::size_t piece = kPieceSize, std::size_t per_call = 0) {
  FakeFile file(content);
  if (per_call > 0) file.most_per_call = per_call;
  Sink sink;
  Printed printed;
  printed.changed = PrintDiff(file, "p", options, nullptr, sink, piece);
  printed.text = sink.text;
  EXPECT_EQ(file.writes, 0u);
  return printed;
}

const std::string kHeaders = "--- a/p\n+++ b/p\n";
const std::string kNoNewline = "\\ No newline at end of file\n";

TEST(DiffTest, HunksAsDiffWritesThem) {
  const struct {
    std::string text;
    std::string hunks;  // after the headers; empty: no diff at all
  } rows[] = {
      {"", ""},
      {"\n\n\n", ""},
      {"a.pn .PNG .pngx.pn\ng\n",
       "@@ -1,2 +1,2 @@\n-a.pn .PNG .pngx.pn\n"
       "+a.pn .PNG .jpgx.pn\n g\n"},
      {"a.png\n", "@@ -1 +1 @@\n-a.png\n+a.jpg\n"},
      {"a.png", "@@ -1 +1 @@\n-a.png\n" + kNoNewline + "+a.jpg\n" + kNoNewline},
      {"x\r\na.png\r\ny\r\n",
       "@@ -1,3 +1,3 @@\n x\r\n-a.png\r\n+a.jpg\r\n y\r\n"},
      {"a.png\r",
       "@@ -1 +1 @@\n-a.png\r\n" + kNoNewline + "+a.jpg\r\n" + kNoNewline},
      // Three lines of context on each side, fewer at the file's edges.
      {"1\n2\n3\n4\na.png\n6\n7\n8\n9\n",
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-a.png\n+a.jpg\n 6\n 7\n 8\n"},
      {"a.png\n2\n", "@@ -1,2 +1,2 @@\n-a.png\n+a.jpg\n 2\n"},
      {"1\n2\na.png", "@@ -1,3 +1,3 @@\n 1\n 2\n-a.png\n" + kNoNewline +
                          "+a.jpg\n" + kNoNewline},
      {"a.png\nlast", "@@ -1,2 +1,2 @@\n-a.png\n+a.jpg\n last\n" + kNoNewline},
      // Changed lines next to each other: all removed, then all added.
      {"a.png b.png\nc.png\nd\ne.png\n",
       "@@ -1,4 +1,4 @@\n-a.png b.png\n-c.png\n+a.jpg b.jpg\n+c.jpg\n d\n"
       "-e.png\n+e.jpg\n"},
      // Six lines between two changes: their contexts touch, one hunk.
      {"a.png\n1\n2\n3\n4\n5\n6\nb.png\n",
       "@@ -1,8 +1,8 @@\n-a.png\n+a.jpg\n 1\n 2\n 3\n 4\n 5\n 6\n-b.png\n"
       "+b.jpg\n"},
      // Seven: two hunks.
      {"a.png\n1\n2\n3\n4\n5\n6\n7\nb.png\n",
       "@@ -1,4 +1,4 @@\n-a.png\n+a.jpg\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n"
       " 6\n 7\n-b.png\n+b.jpg\n"},
      // Empty lines and a CR alone are lines like any other.
      {"\n\r\n\na.png\n\n", "@@ -1,5 +1,5 @@\n \n \r\n \n-a.png\n+a.jpg\n \n"},
      // A file named on the command line is rewritten whatever it holds.
      {"a\0b.png\n"s, "@@ -1 +1 @@\n-a\0b.png\n+a\0b.jpg\n"s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Diff(row.text).text,
              row.hunks.empty() ? "" : kHeaders + row.hunks)
        << row.text;
  }
}

TEST(DiffTest, CountsWhatTheRewriteChanges) {
  EXPECT_EQ(Diff("a.png b.png\n.PNG\nc.png").changed, 3u);
  const Printed any = Diff("a.PNG .Png\n", {Case::kAny});
  EXPECT_EQ(any.text, kHeaders + "@@ -1 +1 @@\n-a.PNG .Png\n+a.JPG .Jpg\n");
  EXPECT_EQ(any.changed, 2u);
  const Printed none = Diff("a.PNG\n");
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.changed, 0u);
}

TEST(DiffTest, Utf16IsToldAsGitTellsABinaryFile) {
  for (const std::string& mark : {"\xff\xfe"s, "\xfe\xff"s}) {
    std::string text = mark;
    for (const char c : "a.png\n"s) {
      text += mark[0] == '\xff' ? std::string{c, '\0'} : std::string{'\0', c};
    }
    const Printed printed = Diff(text);
    EXPECT_EQ(printed.text, "Binary files a/p and b/p differ\n");
    EXPECT_EQ(printed.changed, 1u);
    EXPECT_EQ(Diff(mark + "no change").text, "");
  }
}

TEST(DiffTest, ABinaryFileFoundByAWalkIsLeft) {
  DiffOptions options;
  options.leave_binary = true;
  const Printed binary = Diff("a\0b.png\n"s, options);
  EXPECT_EQ(binary.text, "");
  EXPECT_EQ(binary.changed, 0u);
  EXPECT_EQ(Diff("a.png\n", options).text,
            kHeaders + "@@ -1 +1 @@\n-a.png\n+a.jpg\n");
}

TEST(DiffTest, ColorsAsGitWritesThem) {
  DiffOptions options;
  options.color = Color::kAlways;
  const std::string text = "x\n<img src=\"a.png\">\r\n\nb.PNG c.png";
  EXPECT_EQ(
      Diff(text, options).text,
      "\x1b[1m--- a/p\x1b[m\n"
      "\x1b[1m+++ b/p\x1b[m\n"
      "\x1b[36m@@ -1,4 +1,4 @@\x1b[m\n"
      " x\x1b[m\n"
      "\x1b[31m-<img src=\"a.\x1b[7mpng\x1b[27m\">\x1b[m\r\n"
      "\x1b[32m+\x1b[m\x1b[32m<img src=\"a.\x1b[7mjpg\x1b[27m\">\x1b[m\r\n"
      " \x1b[m\n"
      "\x1b[31m-b.PNG c.\x1b[7mpng\x1b[27m\x1b[m\n"
      "\\ No newline at end of file\x1b[m\n"
      "\x1b[32m+\x1b[m\x1b[32mb.PNG c.\x1b[7mjpg\x1b[27m\x1b[m\n"
      "\\ No newline at end of file\x1b[m\n");
  // Whatever the pieces, the CR that ends a line comes after the color's
  // end, and one inside a line stays where it is.
  const std::string crs = "\r\r.png\r\r\n";
  const std::string expected = Diff(crs, options).text;
  EXPECT_NE(expected.find("\x1b[31m-\r\r.\x1b[7mpng\x1b[27m\r\x1b[m\r\n"),
            std::string::npos)
      << expected;
  for (const std::size_t piece : {1u, 2u, 3u, 5u}) {
    EXPECT_EQ(Diff(crs, options, piece, 1).text, expected) << piece;
  }
}

// Applies a unified diff of one file to `old` as patch does, failing the
// test where a line it says is there is not, or where a hunk's context is
// not what diff -u gives: three lines around each run of changes, fewer
// only at the file's edges, and hunks merged where their contexts touch.
std::string Apply(const std::string& old, const std::string& diff) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> lines;  // each with its LF where it has one
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
      lines.push_back(text.substr(at, end + 1 - at));
      at = end + 1;
    }
    return lines;
  };
  const std::vector<std::string> was = split(old);
  const std::vector<std::string> said = split(diff);
  EXPECT_GE(said.size(), 2u);
  if (said.size() < 2) return {};
  EXPECT_EQ(said[0] + said[1], kHeaders);
  std::string result;
  std::size_t next = 0;      // the first line of old not yet taken
  std::size_t hunk_end = 0;  // one past the last line of the hunk before
  for (std::size_t i = 2; i < said.size();) {
    unsigned first = 0, count = 1, first2 = 0, count2 = 1;
    const char* header = said[i].c_str();
    if (std::sscanf(header, "@@ -%u,%u +%u,%u @@", &first, &count, &first2,
                    &count2) != 4) {
      count = count2 = 1;
      EXPECT_EQ(std::sscanf(header, "@@ -%u +%u @@", &first, &first2), 2)
          << header;
    }
    EXPECT_EQ(first, first2);
    EXPECT_EQ(count, count2);
    if (hunk_end > 0) {
      EXPECT_GT(first - 1, hunk_end) << "hunks that touch: " << header;
    }
    for (; next + 1 < first; ++next) result += was[next];
    ++i;
    std::size_t context = 0;  // lines of context since the last change
    bool changes = false;
    std::size_t old_lines = 0, new_lines = 0;
    while (i < said.size() && !said[i].starts_with("@@ ")) {
      std::string line = said[i++].substr(1);
      const char sign = said[i - 1][0];
      if (i < said.size() && said[i] == kNoNewline) {
        line.pop_back();
        ++i;
      }
      if (sign == '+') {
        result += line;
        ++new_lines;
        continue;
      }
      EXPECT_TRUE(sign == ' ' || sign == '-') << said[i - 1];
      EXPECT_LT(next, was.size());
      if (next >= was.size()) return result;
      EXPECT_EQ(line, was[next]);
      ++old_lines;
      if (sign == ' ') {
        result += was[next];
        ++new_lines;
        ++context;
      } else {
        if (changes) {
          EXPECT_LE(context, 6u) << header;
        } else {
          EXPECT_EQ(context, std::min<std::size_t>(3, next)) << header;
        }
        changes = true;
        context = 0;
      }
      ++next;
    }
    EXPECT_TRUE(changes) << header;
    EXPECT_EQ(context, std::min<std::size_t>(3, was.size() - (next - context)))
        << header;
    EXPECT_EQ(old_lines, count) << header;
    EXPECT_EQ(new_lines, count2) << header;
    hunk_end = next;
  }
  for (; next < was.size(); ++next) result += was[next];
  return result;
}

// Lines of occurrences, near misses, CR and LF, at random.
std::string Noise(std::size_t size, std::mt19937& random) {
  const char* const parts[] = {".png", ".png", ".jpg", ".pn",     "png",
                               "\n",   "\n",   "\r\n", "x",       ".PNG",
                               "a c",  "\n\n", "\r",   "\n\n\n\n"};
  std::string text;
  while (text.size() < size) text += parts[random() % std::size(parts)];
  text.resize(size);
  return text;
}

TEST(DiffTest, AppliedItGivesTheRewritesBytesForEveryPieceSize) {
  std::mt19937 random(27);
  for (int round = 0; round < 400; ++round) {
    const std::string text = Noise(random() % 400, random);
    for (const Case letter_case : {Case::kExact, Case::kAny}) {
      const std::string whole = Diff(text, {letter_case}).text;
      const std::string done =
          letter_case == Case::kAny ? AnyCaseReference(text) : [&] {
            std::string exact = text;
            for (std::size_t at = 0;
                 (at = exact.find(".png", at)) != std::string::npos;) {
              exact.replace(at, 4, ".jpg");
            }
            return exact;
          }();
      if (done == text) {
        EXPECT_EQ(whole, "") << text;
        continue;
      }
      ASSERT_EQ(Apply(text, whole), done) << text << "\n" << whole;
      for (const std::size_t piece : {1u, 2u, 3u, 5u, 16u}) {
        ASSERT_EQ(Diff(text, {letter_case}, piece, 3).text, whole)
            << piece << "\n"
            << text;
      }
    }
  }
}

TEST(DiffTest, LongLinesInBoundedWrites) {
  // One line of 1 MiB with an occurrence every 1000 bytes, at the edges of
  // pieces too, and a short line after it.
  std::string line(std::size_t{1} << 20, 'x');
  for (std::size_t at = 0; at + 4 <= line.size(); at += 1000) {
    line.replace(at, 4, ".png");
  }
  line.replace(kPieceSize - 2, 4, ".png");
  const std::string text = line + "\nend\n";
  FakeFile file(text);
  Sink sink;
  const std::uint64_t changed = PrintDiff(file, "p", {}, nullptr, sink);
  EXPECT_EQ(changed, 1050u);
  EXPECT_LE(sink.largest, kDiffChunk);
  std::string done = line;
  for (std::size_t at = 0; (at = done.find(".png", at)) != std::string::npos;) {
    done.replace(at, 4, ".jpg");
  }
  EXPECT_EQ(sink.text,
            kHeaders + "@@ -1,2 +1,2 @@\n-" + line + "\n+" + done + "\n end\n");
}

TEST(DiffTest, AFileChangedBetweenItsReadsFails) {
  // Once the first pass has read it, one occurrence goes.
  FakeFile file("a.png\nb.png\n");
  std::size_t reads = 0;
  file.on_read = [&](std::uint64_t offset, std::string& content) {
    if (offset == 0 && ++reads == 3) content[8] = 'x';
  };
  Sink sink;
  try {
    PrintDiff(file, "p", {}, nullptr, sink);
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "read(page.htm): changed since it was read");
  }
}

TEST(DiffTest, FailureToReadThrows) {
  FakeFile file("a.png\n");
  file.fail_at = FakeFile::Step::kReadAt;
  file.fail_after = 2;  // the first pass reads twice
  Sink sink;
  EXPECT_THROW(PrintDiff(file, "p", {}, nullptr, sink), std::system_error);
}

TEST(DiffNameTest, AsPatchAndGitApplyTakeIt) {
  const struct {
    std::string path;
    std::string name;
  } rows[] = {
      {"site/a.html", "site/a.html"},
      {"./site//a.html", "site/a.html"},
      {"site/./css/", "site/css"},
      {"/srv/site/a.html", "srv/site/a.html"},
      {"//srv/a", "srv/a"},
      {"../site/a.html", "../site/a.html"},  // climbs: kept
      {"a", "a"},
  };
  for (const auto& row : rows) EXPECT_EQ(DiffName(row.path), row.name);
}

TEST(DiffNameTest, QuotedAsGitQuotesIt) {
  const struct {
    std::string name;
    std::string quoted;
  } rows[] = {
      {"site/a b.html", "a/site/a b.html"},
      {"caf\xc3\xa9.html", "\"a/caf\\303\\251.html\""},
      {"tab\there", "\"a/tab\\there\""},
      {"new\nline", "\"a/new\\nline\""},
      {"say \"hi\"", "\"a/say \\\"hi\\\"\""},
      {"back\\slash", "\"a/back\\\\slash\""},
      {"bell\a\x1b\x7f", "\"a/bell\\a\\033\\177\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(QuotedName("a/", row.name), row.quoted);
  }
}

TEST(DiffNameTest, HeadersOfNamesWithSpacesOrQuotes) {
  FakeFile file("a.png\n");
  Sink sink;
  PrintDiff(file, "./my site/caf\xc3\xa9.html", {}, nullptr, sink);
  EXPECT_TRUE(
      sink.text.starts_with("--- \"a/my site/caf\\303\\251.html\"\t\n"
                            "+++ \"b/my site/caf\\303\\251.html\"\t\n@@ "))
      << sink.text;
}

class DiffChooserTest : public TempDirTest {};

// With --only-existing, only what the chooser takes is shown, and what it
// leaves is told once, however often the diff reads it.
TEST_F(DiffChooserTest, OnlyTheChosenChange) {
  Put("a.jpg", "");
  const std::unique_ptr<Folder> folder = OpenFolder(dir_.string());
  Chooser chooser(*folder, nullptr, "");
  chooser.Reporting(true);
  FakeFile file(
      "<img src=\"b.png\">\n<img src=\"a.png\"> <img src=\"b.png\">\n");
  Sink sink;
  EXPECT_EQ(PrintDiff(file, "p", {}, &chooser, sink, 8), 1u);
  EXPECT_EQ(sink.text, kHeaders +
                           "@@ -1,2 +1,2 @@\n <img src=\"b.png\">\n"
                           "-<img src=\"a.png\"> <img src=\"b.png\">\n"
                           "+<img src=\"a.jpg\"> <img src=\"b.png\">\n");
  ASSERT_EQ(chooser.left_total(), 2u);
  EXPECT_EQ(chooser.lefts()[1].line, 2u);
  EXPECT_TRUE(chooser.reporting());
}

TEST_F(DiffChooserTest, FoundFilesByTheWalksRules) {
  Put("a.jpg", "");
  Put("page.html", "<img src=\"a.png\"> <img src=\"c.png\">\n");
  Put("binary", "\0 a.png"s);
  const std::unique_ptr<Folder> folder = OpenFolder(dir_.string());
  Rules rules;
  rules.only_existing = true;
  rules.list_left = true;
  Sink sink;
  const Outcome page =
      DiffFoundFile(*folder, "page.html", rules, Color::kNever, sink);
  EXPECT_EQ(page.changed, 1u);
  EXPECT_EQ(page.left_total, 1u);
  EXPECT_NE(sink.text.find("+<img src=\"a.jpg\"> <img src=\"c.png\">\n"),
            std::string::npos);
  const std::string before = sink.text;
  const Outcome binary =
      DiffFoundFile(*folder, "binary", rules, Color::kNever, sink);
  EXPECT_EQ(binary.changed, 0u);
  EXPECT_EQ(binary.left_total, 0u);
  EXPECT_EQ(sink.text, before);
  // Named, the same binary file is rewritten, so its diff is shown.
  const Outcome named =
      DiffFile((dir_ / "binary").string(), rules, Color::kNever, sink);
  EXPECT_EQ(named.changed, 1u);
  EXPECT_EQ(Get(dir_ / "binary"), "\0 a.png"s);
}

}  // namespace
}  // namespace png2jpg
