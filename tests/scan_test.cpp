/*
 * Holds the scans for ".png" to the same expectations, whichever implementation does the work: a
 * Scan pairs a find with a replace, and each ReplaceTest case runs once for each pair. The
 * exact-case tests mostly go through Run, which finds in the untouched text, replaces in place and
 * compares the two results. The any-case tests call the pair directly and compare with a reference
 * or a text built by hand. The UTF-16 find is tested by itself at the end.
 */
#include "scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "plain_replace.h"

namespace png2jpg {
namespace {

using namespace std::string_literals;

struct Row {
  std::string before;
  std::string after;
  std::size_t count;
};

// The function under test, as pointers, so that one test body serves both pairs. Since noexcept is
// part of the pointer type, a scan that may throw would not compile here.
struct Scan {
  const char* name;
  Replaced (*replace)(std::span<char>, Case) noexcept;
  Found (*find)(std::span<const char>, std::span<std::size_t>, Case) noexcept;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Scan;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const Scan& scan, std::ostream* out) { *out << scan.name; }

// Every case runs through the scan the build uses and the portable one. Run
// replaces, and checks first that the find agrees with the replace on how
// many occurrences there are, where they are and what changes.
class ReplaceTest : public ::testing::TestWithParam<Scan> {
 protected:
  static std::size_t Run(std::string& text) {
    // Fewer slots than some texts have occurrences: the find still counts them all, 10000 in the
    // long buffer, but fills only these, hence the min in the loop below.
    std::size_t first[3] = {};
    // The find has to come first, since the replace works in place and leaves nothing to find.
    const Found found =
        GetParam().find(text, std::span<std::size_t>(first), Case::kExact);
    const std::string before = text;
    const Replaced replaced = GetParam().replace(text, Case::kExact);
    EXPECT_EQ(found.count, replaced.count) << before;
    EXPECT_EQ(found.position_sum, replaced.position_sum) << before;
    for (std::size_t i = 0; i < std::min<std::size_t>(found.count, 3); ++i) {
      EXPECT_EQ(before.compare(first[i], 4, ".png"), 0) << before << " " << i;
      EXPECT_EQ(text.compare(first[i], 4, ".jpg"), 0) << before << " " << i;
    }
    // With no occurrence first[0] was not filled, so the checks that build on it must be skipped;
    // the changed range is just empty.
    if (replaced.count == 0) {
      EXPECT_EQ(replaced.begin, replaced.end);
      return 0;
    }
    // The range covers only bytes that change, its end excluded: the '.' and the final 'g' stay.
    // In "a.png b.png c.png" the first occurrence is at 1 and the last at 13, so begin is 2 and
    // end is 16, just past the last 'n'.
    EXPECT_EQ(replaced.begin, first[0] + 1) << before;
    EXPECT_EQ(replaced.end, found.last + 3) << before;
    EXPECT_EQ(before.substr(0, replaced.begin), text.substr(0, replaced.begin));
    EXPECT_EQ(before.substr(replaced.end), text.substr(replaced.end));
    return replaced.count;
  }
};

// The name becomes part of each test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scans, ReplaceTest,
    ::testing::Values(Scan{"Build", &ReplacePngWithJpg, &FindPng},
                      Scan{"Portable", &ReplacePngWithJpgPortable,
                           &FindPngPortable}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_P(ReplaceTest, ReplacesExactlyEachOccurrence) {
  // No word boundary is asked for, so "x.pngs" changes too. The s suffix keeps the NUL bytes, at
  // which a plain literal would end when made a string.
  const Row rows[] = {
      {"", "", 0},
      {"png", "png", 0},
      {".pn", ".pn", 0},
      {".png", ".jpg", 1},
      {"<img src=\"a.png\">", "<img src=\"a.jpg\">", 1},
      {"a.png b.png c.png", "a.jpg b.jpg c.jpg", 3},
      {".png.png.png", ".jpg.jpg.jpg", 3},
      {"a.png.png", "a.jpg.jpg", 2},
      {"..png", "..jpg", 1},
      {"...png.", "...jpg.", 1},
      {"x.pngs", "x.jpgs", 1},
      {".PNG .Png .pNG .pnG", ".PNG .Png .pNG .pnG", 0},
      {". png .p ng .pn g", ". png .p ng .pn g", 0},
      {"png.jpg.", "png.jpg.", 0},
      {".png at the first byte", ".jpg at the first byte", 1},
      {"at the last byte .png", "at the last byte .jpg", 1},
      {"cut at the end .pn", "cut at the end .pn", 0},
      {"\0.png\0"s, "\0.jpg\0"s, 1},
      {"\xff.png\x80\xe9.png\xfe"s, "\xff.jpg\x80\xe9.jpg\xfe"s, 2},
      {".\xd0png"s, ".\xd0png"s, 0},
  };
  for (const Row& row : rows) {
    std::string text = row.before;
    EXPECT_EQ(Run(text), row.count) << row.before;
    EXPECT_EQ(text, row.after) << row.before;
  }
}

TEST_P(ReplaceTest, LeavesBytesOutsideTheSpanAlone) {
  // Long enough for the wide scans; the span ends inside the last
  // occurrence, which is not there to replace.
  std::string text =
      std::string(200, 'x') + ".png" + std::string(60, 'y') + ".png";
  std::string expected =
      std::string(200, 'x') + ".jpg" + std::string(60, 'y') + ".png";
  // The text has 268 bytes and its last occurrence starts at 264. The span stops after byte 266,
  // so the 'g' at 267 is out of reach and only the first occurrence counts.
  EXPECT_EQ(GetParam()
                .replace(std::span(text.data(), text.size() - 1), Case::kExact)
                .count,
            1u);
  EXPECT_EQ(text, expected);
}

TEST_P(ReplaceTest, EveryOffsetAndLength) {
  // Each occurrence at each position of buffers from 4 to 200 bytes, so
  // every block edge and every tail length of the wide scans is crossed.
  for (std::size_t size = 4; size <= 200; ++size) {
    for (std::size_t at = 0; at + 4 <= size; ++at) {
      std::string text(size, 'g');  // 'g' everywhere tempts the scan
      text.replace(at, 4, ".png");
      std::string expected(size, 'g');
      expected.replace(at, 4, ".jpg");
      ASSERT_EQ(Run(text), 1u) << size << " " << at;
      ASSERT_EQ(text, expected) << size << " " << at;
    }
  }
}

TEST_P(ReplaceTest, LongBufferWithOccurrencesEverywhere) {
  std::string text;
  std::string expected;
  // Filler of 0 to 36 bytes keeps shifting the occurrences against the blocks. Where it is empty
  // they can touch: at i = 74 no dot was added before, which gives ".png.png", while at i = 37 one
  // was, which gives "..png".
  for (int i = 0; i < 10000; ++i) {
    const std::string filler(static_cast<std::size_t>(i % 37), 'x');
    text += filler + ".png" + (i % 3 == 0 ? "." : "");
    expected += filler + ".jpg" + (i % 3 == 0 ? "." : "");
  }
  EXPECT_EQ(Run(text), 10000u);
  EXPECT_EQ(text, expected);
}

TEST_P(ReplaceTest, AnyCaseKeepsEachLettersCase) {
  std::string text;
  // Every case of the three letters, and bytes that a fold bit would make
  // letters of ('\x0e' | 0x20 is '.', '0' | 0x20 is not 'p').
  for (const char* form :
       {".png", ".PNG", ".Png", ".pNg", ".pnG", ".PNg", ".pNG", ".PnG",
        "\x0epng", ".\x50\x4e\x47", ".p\x0eg", ".pn\x47"}) {
    // The filler runs from 0 to 6 bytes, so each form is met at many alignments, and directly
    // after another when it is 0.
    for (int pad = 0; pad < 40; ++pad) {
      text += std::string(static_cast<std::size_t>(pad % 7), 'x') + form;
    }
  }
  const std::string expected = AnyCaseReference(text);
  // Each occurrence turns one 'p' or 'P' (its second byte) into a 'j'.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // An occurrence also changes its third byte, 'n' to 'p' or 'N' to 'P'. Testing the old byte
    // leaves that one out, so ".PNG" counts once, not twice.
    count += text[at] != expected[at] && (text[at] == 'p' || text[at] == 'P');
  }
  std::size_t first[3] = {};
  const Found found =
      GetParam().find(text, std::span<std::size_t>(first), Case::kAny);
  EXPECT_EQ(found.count, count);
  const Replaced replaced = GetParam().replace(text, Case::kAny);
  EXPECT_EQ(replaced.count, count);
  EXPECT_EQ(text, expected);
  // These do not rely on the reference: a scan and a reference that both wrote lower case, or
  // changed nothing, would agree with each other but fail here.
  EXPECT_NE(text.find(".JPG"), std::string::npos);
  EXPECT_NE(text.find(".jPg"), std::string::npos);
}

TEST_P(ReplaceTest, AnyCaseAtEveryOffset) {
  for (std::size_t size = 4; size <= 140; ++size) {
    for (std::size_t at = 0; at + 4 <= size; ++at) {
      // The filler is the upper-case last letter, which any-case matching accepts as a 'g', so a
      // scan that looks at that byte alone is misled everywhere.
      std::string text(size, 'G');
      text.replace(at, 4, ".PnG");
      std::string expected(size, 'G');
      expected.replace(at, 4, ".JpG");
      std::size_t first[1] = {};
      ASSERT_EQ(GetParam()
                    .find(text, std::span<std::size_t>(first), Case::kAny)
                    .count,
                1u)
          << at;
      ASSERT_EQ(first[0], at);
      ASSERT_EQ(GetParam().replace(text, Case::kAny).count, 1u) << at;
      ASSERT_EQ(text, expected) << size << " " << at;
    }
  }
}

// The buffers carry no byte-order mark; the order is passed in. The first text holds ".PnG" and
// then ".png": an exact find sees only the second, an any-case find both.
TEST(FindPng16Test, AnyCaseInBothOrders) {
  const std::string little = ".\0P\0n\0G\0 \0.\0p\0n\0g\0"s;
  const std::string big = "\0.\0P\0N\0g\0 "s;
  std::size_t first[2] = {};
  EXPECT_EQ(FindPng16(little, first, Utf16Order::kLittleEndian).count, 1u);
  EXPECT_EQ(
      FindPng16(little, first, Utf16Order::kLittleEndian, Case::kAny).count,
      2u);
  // The array is reused, so this checks the any-case call: the exact one before it would have
  // reported the later occurrence, not the one at 0.
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(FindPng16(big, first, Utf16Order::kBigEndian, Case::kAny).count,
            1u);
}

}  // namespace
}  // namespace png2jpg
