#include "rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_file.h"
#include "plain_replace.h"

namespace png2jpg {
namespace {

using Step = FakeFile::Step;

const std::string kPage =
    ".png<img src=\"a.png\"> <a href=\"b.PNG\">x.pngs</a>.png";
const std::string kRewritten =
    ".jpg<img src=\"a.jpg\"> <a href=\"b.PNG\">x.jpgs</a>.jpg";

using namespace std::string_literals;

const std::string kLe = "\xff\xfe"s;  // UTF-16 byte-order marks
const std::string kBe = "\xfe\xff"s;

// ASCII text in UTF-16 of the order the mark says, the mark first.
std::string Utf16(const std::string& mark, const std::string& ascii) {
  std::string text = mark;
  for (const char c : ascii) {
    text += mark == kLe ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return text;
}

// The replace as plainly as it can be written, to compare with: in bytes,
// or, after a UTF-16 mark, character by character.
std::string Expected(std::string text) {
  const bool le = text.starts_with(kLe);
  if (le || text.starts_with(kBe)) {
    const std::string png = Utf16(le ? kLe : kBe, ".png").substr(2);
    const std::string jpg = Utf16(le ? kLe : kBe, ".jpg").substr(2);
    for (std::size_t at = 0; at + 8 <= text.size(); at += 2) {
      if (text.compare(at, 8, png) == 0) text.replace(at, 8, jpg);
    }
    return text;
  }
  for (std::size_t at = text.find(".png"); at != std::string::npos;
       at = text.find(".png", at + 4)) {
    text.replace(at, 4, ".jpg");
  }
  return text;
}

// Whatever was cut, each occurrence of text is whole in content, old or
// new, and no other byte has changed.
void ExpectEachOldOrNew(const std::string& text, const std::string& content) {
  const std::string done = Expected(text);
  ASSERT_EQ(content.size(), text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool in_occurrence =
        text[at] != done[at] || (at > 0 && text[at - 1] != done[at - 1]);
    if (in_occurrence) continue;
    ASSERT_EQ(content[at], text[at]) << at;
  }
  for (std::size_t at = text.find(".png"); at != std::string::npos;
       at = text.find(".png", at + 4)) {
    const std::string now = content.substr(at, 4);
    ASSERT_TRUE(now == ".png" || now == ".jpg") << now << " at " << at;
  }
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
        for (const bool hold : {false, true}) {
          FakeFile file(text);
          file.most_per_call = most;  // partial transfers are completed
          file.grant_hold = hold;
          RewriteOpenFile(file, piece);
          ASSERT_EQ(file.content, Expected(text))
              << text.size() << " " << piece << " " << most << " " << hold;
          EXPECT_TRUE(file.synced);
          EXPECT_TRUE(file.closed);
          EXPECT_FALSE(file.held);  // let go before the sync
        }
      }
    }
  }
}

// Another program edits the file just before each write of this one; every
// edit is kept, held or not: only the changes are written without a hold,
// and while it stands the other program's open waits.
TEST(RewriteTest, OtherProgramsEditsAreKept) {
  const std::string sparse = std::string(5000, 'x') + "a.png" +
                             std::string(9000, 'y') + "b.png" + "c.png";
  const std::string dense = std::string(50, 'x') +
                            "1.png2.png3.png4.png5.png6.png7.png8.png9.png" +
                            std::string(50, 'x') + Noise(20000, 4);
  std::string only;
  while (only.size() < 30000) only += ".png";
  for (const std::string& text : {sparse, dense, only}) {
    std::vector<std::size_t> filler;
    const std::string done = Expected(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Neither in an occurrence nor able to end or start one.
      if (text[at] == done[at] && (at == 0 || text[at - 1] == done[at - 1]) &&
          text[at] != '.' && text[at] != 'g' && text[at] != 'p' &&
          text[at] != 'n') {
        filler.push_back(at);
      }
    }
    if (filler.empty()) filler.push_back(text.size());  // appends instead
    for (const bool hold : {false, true}) {
      FakeFile file(text);
      file.grant_hold = hold;
      std::string expected = done;
      file.other_writer = [&](std::size_t write, std::string& content) {
        const std::size_t at = filler[write % filler.size()];
        if (at < content.size()) {
          content[at] = '#';
          expected[at] = '#';
        }
      };
      RewriteOpenFile(file, 4096);
      EXPECT_EQ(file.content, expected) << text.size() << " " << hold;
    }
  }
}

// Pages that hold no change are never written, held or not: their holes and
// the blocks a copy shares stay as they are.
TEST(RewriteTest, PagesWithoutChangesAreNotWritten) {
  std::string text(64 * FakeFile::kPage, '\0');
  std::set<std::size_t> pages;
  for (const std::size_t page : {0u, 1u, 5u, 6u, 7u, 40u, 63u}) {
    for (std::size_t i = 0; i < 10; ++i) {
      const std::size_t at = page * FakeFile::kPage + 100 + 300 * i;
      text.replace(at, 4, ".png");
      pages.insert(page);
    }
  }
  for (const std::size_t piece : {std::size_t{16384}, kPieceSize}) {
    for (const bool hold : {false, true}) {
      FakeFile file(text);
      file.grant_hold = hold;
      RewriteOpenFile(file, piece);
      EXPECT_EQ(file.content, Expected(text));
      EXPECT_EQ(file.pages_written, pages) << piece << " " << hold;
    }
  }
}

// Held, the changes of neighbouring pages are joined, whatever the piece
// size against the file's pages, with changes across page edges and a page
// with none, and with a hold that breaks after any write: every occurrence
// is changed, and a page is written only if it holds a changed byte.
TEST(RewriteTest, JoinedByPageForAnyPieceSize) {
  constexpr std::size_t kPageSize = FakeFile::kPage;
  // Dense pages, and pages of few changes beside a dense one.
  std::string sparse(6 * kPageSize, 'x');
  for (std::size_t at = 500; at + 4 < sparse.size(); at += 997) {
    sparse.replace(at, 4, ".png");
  }
  sparse.replace(4 * kPageSize, kPageSize, Noise(kPageSize, 9));
  for (std::string text : {Noise(6 * kPageSize, 8), sparse}) {
    for (const std::size_t edge : {1u, 2u, 5u}) {
      text.replace(edge * kPageSize - 2, 4, ".png");  // across the edge
    }
    text.replace(3 * kPageSize - 1, kPageSize + 1,
                 std::string(kPageSize + 1, 'x'));
    // One that starts on the last byte of a page, and of a piece.
    text.replace(4 * kPageSize - 1, 4, ".png");
    const std::string done = Expected(text);
    std::set<std::size_t> pages;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] != done[at]) pages.insert(at / kPageSize);
    }
    ASSERT_EQ(pages.count(3), 0u);
    constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();
    for (const std::size_t piece :
         {kPageSize - 3, kPageSize, kPageSize + 904, 2 * kPageSize,
          3 * kPageSize + 1, kPieceSize}) {
      for (const std::size_t lasts : {kForever, std::size_t{0}, std::size_t{1},
                                      std::size_t{2}, std::size_t{5}}) {
        for (const std::size_t most : {kForever, std::size_t{1000}}) {
          FakeFile file(text);
          file.grant_hold = true;
          file.hold_lasts = lasts;
          file.most_per_call = most;
          RewriteOpenFile(file, piece);
          ASSERT_EQ(file.content, done) << piece << " " << lasts << " " << most;
          EXPECT_EQ(file.pages_written, pages) << piece << " " << lasts;
          EXPECT_FALSE(file.held);
        }
      }
    }
  }
}

// Another program that opens the file once (an indexer, a backup) breaks
// the hold; once it has closed the file, the hold is had again at the next
// stretch, and the rest is written joined, not one occurrence at a time.
TEST(RewriteTest, HoldHadAgainOnceTheOtherProgramHasClosedTheFile) {
  std::string text;
  while (text.size() < 64 * 1024) text += "a.png ";
  const std::string done = Expected(text);
  for (const bool closes : {false, true}) {
    FakeFile file(text);
    file.grant_hold = true;
    file.hold_lasts = 1;
    file.other_closes = closes;
    RewriteOpenFile(file, 4096);
    ASSERT_EQ(file.content, done);
    if (closes) {
      // The rest of the piece in hand one at a time, then a few a piece.
      EXPECT_LT(file.writes, 4096u / 6 + 100);
    } else {
      EXPECT_GT(file.writes, 10000u);  // the kernel would refuse it
    }
  }
}

// A full copy-on-write disk cuts a long write at a page edge and refuses
// every write after it, the mend too: a change that straddles the edge is
// written alone, so every occurrence is still whole.
TEST(RewriteTest, FullCopyOnWriteDisk) {
  // Dense, with a change across the second page edge but not the first: a
  // joined write crosses the first and is cut there.
  std::string text = Noise(4 * FakeFile::kPage, 5);
  text.replace(2 * FakeFile::kPage - 2, 4, ".png");
  if (text.compare(FakeFile::kPage - 2, 4, ".png") == 0) {
    text[FakeFile::kPage - 2] = 'x';
  }
  for (const bool hold : {false, true}) {
    FakeFile file(text);
    file.grant_hold = hold;
    file.full_disk = true;
    if (hold) {
      EXPECT_THROW(RewriteOpenFile(file), std::system_error);
      ExpectEachOldOrNew(text, file.content);
      EXPECT_NE(file.content, text);  // the cut write landed in part
    } else {
      // Each change is a write of two bytes, reserved whole.
      RewriteOpenFile(file);
      EXPECT_EQ(file.content, Expected(text));
    }
  }
}

TEST(RewriteTest, FileWithoutOccurrencesIsOnlyMarkedModified) {
  for (const std::string& text :
       {"no references here, .PNG .pn g"s, ""s, Utf16(kLe, ".PNG"), kBe}) {
    FakeFile file(text);
    RewriteOpenFile(file);
    EXPECT_EQ(file.content, text);
    EXPECT_EQ(file.writes, 0u);
    EXPECT_TRUE(file.marked);
    EXPECT_FALSE(file.synced);
    EXPECT_TRUE(file.closed);
  }
}

// What a folder walk decides by: the first pass counts, tells text from
// data, and writes nothing.
TEST(RewriteTest, FirstPassTellsWhatIsInTheFile) {
  struct Row {
    std::string text;
    std::uint64_t total;
    bool holds_nul;
    TextForm form;
  };
  const Row rows[] = {
      {kPage, 4, false, TextForm::kBytes},
      {"a\0b.png"s, 1, true, TextForm::kBytes},
      {std::string(kPieceSize + 10, 'x') + "\0"s, 0, true, TextForm::kBytes},
      {"\xef\xbb\xbf"
       "a.png"s,
       1, false, TextForm::kBytes},  // UTF-8's mark
      {Utf16(kLe, "a.png b.png .png"), 3, false, TextForm::kUtf16Le},
      {Utf16(kBe, "a.png"), 1, false, TextForm::kUtf16Be},
      {kLe, 0, false, TextForm::kUtf16Le},
      {"\xff\xfe"
       "a.png"s,
       0, false, TextForm::kUtf16Le},  // bytes, not text
  };
  for (const Row& row : rows) {
    FakeFile file(row.text);
    const Plan plan = FirstPass(file, 4096);
    EXPECT_EQ(plan.total, row.total) << row.text;
    EXPECT_EQ(plan.holds_nul, row.holds_nul) << row.text;
    EXPECT_EQ(plan.form, row.form) << row.text;
    EXPECT_EQ(file.writes, 0u);
  }
}

// A file that starts with a UTF-16 mark has its ".png" in UTF-16, aligned to
// the mark, in either order; bytes that only look like one stay.
TEST(RewriteTest, Utf16Text) {
  const std::string ascii = "<img src=\"a.png\"> x.pngs .PNG ..png .png";
  std::vector<std::string> texts;
  for (const std::string& mark : {kLe, kBe}) {
    texts.push_back(Utf16(mark, ascii));
    texts.push_back(Utf16(mark, ascii) + "x");     // an odd length
    texts.push_back(Utf16(mark, ascii) + "\0.p");  // a character cut off
    texts.push_back(mark + "x" + Utf16(mark, ascii).substr(2));  // misaligned
    texts.push_back(mark + ".png a.png");  // bytes in a UTF-16 file
    texts.push_back(mark);
    std::string dense = mark;
    for (int i = 0; i < 40; ++i) dense += Utf16(mark, "p.png").substr(2);
    texts.push_back(dense);
  }
  for (const std::string& text : texts) {
    for (const std::size_t piece : kPieces) {
      for (const bool hold : {false, true}) {
        FakeFile file(text);
        file.grant_hold = hold;
        file.most_per_call = 2;
        RewriteOpenFile(file, piece);
        ASSERT_EQ(file.content, Expected(text)) << piece << " " << hold;
      }
    }
  }
  // Not changed where no mark is, or the mark is not first.
  EXPECT_NE(Expected(Utf16(kLe, ".png")), Utf16(kLe, ".png"));
  for (const std::string& text :
       {Utf16(kLe, ".png").substr(2), " " + Utf16(kBe, ".png")}) {
    FakeFile file(text);
    RewriteOpenFile(file);
    EXPECT_EQ(file.content, text);
  }
}

// A write cut inside a UTF-16 change, then a refused one: the part of the
// change that landed is put back.
TEST(RewriteTest, Utf16WriteCutIsMended) {
  const std::string text = Utf16(kLe, "a.png b.png");
  for (std::size_t most = 1; most <= 2; ++most) {
    FakeFile file(text);
    file.most_per_call = most;
    file.fail_at = Step::kWriteAt;
    file.fail_after = 1;
    EXPECT_THROW(RewriteOpenFile(file), std::system_error);
    EXPECT_EQ(file.content, text) << most;
  }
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
  for (const std::size_t piece : {std::size_t{16}, kPieceSize}) {
    for (std::size_t most = 1; most <= 40; ++most) {
      FakeFile file(text);
      file.most_per_call = most;
      file.fail_at = Step::kWriteAt;
      file.fail_after = 1;
      file.grant_hold = true;  // long writes to cut
      EXPECT_THROW(RewriteOpenFile(file, piece), std::system_error);
      ExpectEachOldOrNew(text, file.content);
    }
  }
}

TEST(RewriteTest, AnyCaseInEveryPieceSizeHeldOrNot) {
  std::mt19937 random(7);
  const char* const pieces[] = {".png", ".PNG", ".Png", ".pNg", ".pnG",
                                ".JPG", "x",    ".pN",  "G"};
  std::string text;
  while (text.size() < 3000) text += pieces[random() % std::size(pieces)];
  for (const std::size_t piece : kPieces) {
    for (const bool hold : {false, true}) {
      FakeFile file(text);
      file.grant_hold = hold;
      RewriteOpenFile(file, piece, Case::kAny);
      ASSERT_EQ(file.content, AnyCaseReference(text)) << piece << " " << hold;
    }
  }
  // Exactly: only the lower-case ones.
  FakeFile exact(text);
  RewriteOpenFile(exact);
  EXPECT_EQ(exact.content, Expected(text));
}

TEST(RewriteTest, AnyCaseWriteCutInsideAnOccurrenceIsMended) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += i % 2 == 0 ? "a.PNG " : "b.Png ";
  const std::string done = AnyCaseReference(text);
  for (std::size_t most = 1; most <= 12; ++most) {
    FakeFile file(text);
    file.most_per_call = most;
    file.fail_at = Step::kWriteAt;
    file.fail_after = 1;
    file.grant_hold = true;
    EXPECT_THROW(RewriteOpenFile(file, kPieceSize, Case::kAny),
                 std::system_error);
    for (std::size_t at = 0; at + 6 <= text.size(); at += 6) {
      const std::string now = file.content.substr(at, 6);
      ASSERT_TRUE(now == text.substr(at, 6) || now == done.substr(at, 6))
          << now << " at " << at << ", " << most;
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
  // Over 16384 pieces of 4 bytes: 11 pieces a stretch.
  std::string many;
  while (many.size() < 16384 * 4 * 10) many += ".png";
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
      // One answer for a ".png" that appears after the first pass read its
      // place: it is left as it is, in either kind of stretch; where the
      // first pass's count and positions cannot tell which is new, the
      // stretch has changed.
      {"an occurrence added, sparse", kPieceSize, kPage + ".pnx", npos,
       [](std::string& c) { c.back() = 'g'; }, false, kRewritten + ".png"},
      {"an occurrence added, dense", kPieceSize, dense + ".pnx", npos,
       [](std::string& c) { c.back() = 'g'; }, false, Expected(dense) + ".png"},
      {"an occurrence added first, dense", kPieceSize, "x.pnx" + dense, npos,
       [](std::string& c) { c[4] = 'g'; }, false, "x.png" + Expected(dense)},
      {"an occurrence added, dense, stretches of several pieces", 4,
       ".pnx" + many, npos, [](std::string& c) { c[3] = 'g'; }, false,
       ".png" + Expected(many)},
      {"two occurrences added, dense", kPieceSize, ".pnx" + dense + ".pnx",
       npos,
       [](std::string& c) {
         c[3] = 'g';
         c.back() = 'g';
       },
       true, ".png" + dense + ".png"},
  };
  for (const Row& row : rows) {
    for (const bool hold : {false, true}) {
      FakeFile file(row.text);
      file.grant_hold = hold;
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
          ADD_FAILURE() << row.what << ": no exception, held " << hold;
        } catch (const std::system_error& e) {
          // "call(path): reason"
          EXPECT_NE(std::string(e.what()).find("(page.htm): "),
                    std::string::npos)
              << e.what();
        }
      } else {
        RewriteOpenFile(file, row.piece);
      }
      EXPECT_EQ(file.content, row.content_after)
          << row.what << ", held " << hold;
    }
  }
}

}  // namespace
}  // namespace png2jpg
