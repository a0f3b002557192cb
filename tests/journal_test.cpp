/*
 * Builds undo journals by hand, record by record, and checks what ReadJournal makes of them when
 * they are whole, cut short, damaged or of an older version. The helpers join a header, file
 * records, position records and the kWriting record that marks a file's writes as begun; a file's
 * number ties its records together. The earlier tests hand such strings to a FakeFile. The fixture
 * tests near the end let Journal write a real file instead, close it, and read it back.
 */
#include "rewrite/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_file.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

using namespace std::string_literals;

// The magic is followed by the version in four bytes, lowest first, here 3. The length 4 is passed
// because the literal holds zero bytes, at which a plain C string would end.
std::string Header() {
  std::string header(kJournalMagic);
  header += std::string("\3\0\0\0", 4);
  return header;
}

// The values are picked to fill their fields: an id half of all ones, a length above 32 bits and a
// negative time, so that a field narrowed or read with the wrong sign would show. The time after
// the writes is left unset, as it is known only once a done record is read.
JournaledFile Begun(std::uint64_t number, std::string path) {
  JournaledFile file;
  file.number = number;
  file.form = TextForm::kUtf16Be;
  file.letter_case = Case::kAny;
  file.id = {0x0102030405060708u, ~std::uint64_t{0}};
  file.length = std::uint64_t{5} << 40;
  file.modified_before = -1'234'567'890'123;
  file.path = std::move(path);
  return file;
}

// Positions ascend, with small steps, one past what a byte holds (300) and one at 2 to the 50th,
// so that short and long encodings are both used.
const std::vector<ChangedPosition> kChanged = {
    {0, 0}, {4, 7}, {9, 1}, {300, 2}, {std::uint64_t{1} << 50, 4}};

// The body is the number as a single byte, so this serves only the small numbers used in these
// tests.
std::string Writing(std::uint64_t number) {
  return EncodeRecord(RecordKind::kWriting, std::string(1, char(number)));
}

// A journal of three files begun, the second never written, the last
// record the done of the first.
std::string ThreeFiles() {
  // Files 0 and 7 are both begun before the positions of either, so the reader has to match
  // records by number and not by what stands next to what. File 7 gets positions but no kWriting
  // record.
  return Header() +
         EncodeRecord(RecordKind::kFile,
                      EncodeFileBody(Begun(0, "/site/a.png.html"))) +
         EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(7, "/left"))) +
         EncodeRecord(RecordKind::kPositions,
                      EncodePositionsBody(0, kChanged)) +
         EncodeRecord(RecordKind::kPositions,
                      EncodePositionsBody(7, kChanged)) +
         Writing(0) +
         EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(1, "/b"))) +
         EncodeRecord(RecordKind::kPositions,
                      EncodePositionsBody(1, {kChanged.data(), 2})) +
         Writing(1) + EncodeRecord(RecordKind::kDone, EncodeDoneBody(0, 42));
}

// A file's positions may be spread over several records, and the JournaledFile holds only the
// extents of these. The positions themselves are read from the journal here, so it must be the
// same journal that the file came from.
std::vector<ChangedPosition> PositionsOf(File& journal,
                                         const JournaledFile& file) {
  std::vector<ChangedPosition> all;
  for (const JournaledFile::Extent& extent : file.positions) {
    ReadPositions(journal, extent, [&](const ChangedPosition& changed) {
      all.push_back(changed);
    });
  }
  return all;
}

TEST(JournalTest, ReadsWhatWasWritten) {
  FakeFile journal(ThreeFiles());
  const std::vector<JournaledFile> files = ReadJournal(journal);
  // "/left", never written, is not told of.
  ASSERT_EQ(files.size(), 2u);
  const JournaledFile expected = Begun(0, "/site/a.png.html");
  EXPECT_EQ(files[0].path, expected.path);
  EXPECT_EQ(files[0].form, expected.form);
  EXPECT_EQ(files[0].letter_case, expected.letter_case);
  EXPECT_EQ(files[0].id, expected.id);
  EXPECT_EQ(files[0].length, expected.length);
  EXPECT_EQ(files[0].modified_before, expected.modified_before);
  // The time comes from the kDone record that ends ThreeFiles(). File 1 has no such record, so its
  // time stays unset below.
  EXPECT_EQ(files[0].modified_after, 42);
  EXPECT_EQ(PositionsOf(journal, files[0]), kChanged);
  EXPECT_EQ(files[1].path, "/b");
  EXPECT_EQ(files[1].modified_after, std::nullopt);
  EXPECT_EQ(
      PositionsOf(journal, files[1]),
      std::vector<ChangedPosition>(kChanged.begin(), kChanged.begin() + 2));
}

TEST(JournalTest, ACutLastRecordIsDropped) {
  const std::string whole = ThreeFiles();
  // Encoding the same done record again gives its size, and so the offset at which it begins.
  const std::size_t last =
      whole.size() -
      EncodeRecord(RecordKind::kDone, EncodeDoneBody(0, 42)).size();
  // The first cut removes the done record whole and the later ones leave a part of it. Both read
  // alike: file 0 is still told, without its time after the writes, and the records before are
  // untouched.
  for (std::size_t cut = last; cut < whole.size(); ++cut) {
    FakeFile journal(whole.substr(0, cut));
    const std::vector<JournaledFile> files = ReadJournal(journal);
    ASSERT_EQ(files.size(), 2u) << cut;
    EXPECT_EQ(files[0].modified_after, std::nullopt) << cut;
    EXPECT_EQ(PositionsOf(journal, files[1]).size(), 2u) << cut;
  }
  // A torn last record that kept its length: its checksum fails.
  std::string torn = whole;
  torn[torn.size() - 5] ^= 1;
  FakeFile journal(torn);
  // Damage in the last record is taken for a write that was interrupted, so the record is dropped
  // and nothing is thrown.
  EXPECT_EQ(ReadJournal(journal)[0].modified_after, std::nullopt);
}

TEST(JournalTest, ADamagedRecordBeforeTheLastFails) {
  const std::string whole = ThreeFiles();
  const std::size_t first = Header().size();
  const std::size_t size =
      EncodeRecord(RecordKind::kFile,
                   EncodeFileBody(Begun(0, "/site/a.png.html")))
          .size();
  // Every byte of the first record but its length, whose damage may make
  // it reach past the end, as a torn one does.
  for (std::size_t at = 0; at < first + size; ++at) {
    // The record begins at first, with its length in the byte after that.
    if (at == first + 1) continue;
    std::string damaged = whole;
    damaged[at] ^= 0x10;
    FakeFile journal(damaged);
    EXPECT_THROW(ReadJournal(journal), std::system_error) << at;
  }
  // Cut short in its header: a run stopped as it began.
  for (std::size_t cut = 0; cut < Header().size(); ++cut) {
    FakeFile journal(Header().substr(0, cut));
    EXPECT_TRUE(ReadJournal(journal).empty()) << cut;
  }
  // Three bytes are fewer than a header, but these do not begin one, so they are refused and not
  // taken for a run stopped early. A complete header of version 4 is refused as well.
  for (const std::string& other :
       {std::string("PNG"), Header().substr(0, 8) + "\4\0\0\0"s}) {
    FakeFile journal(other);
    EXPECT_THROW(ReadJournal(journal), std::system_error);
  }
}

TEST(JournalTest, AJournalOfVersion1HasEveryFileWritten) {
  // Version 1 has no kWriting record, so a file with positions is told without one.
  std::string old =
      Header().substr(0, 8) + "\1\0\0\0"s +
      EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(0, "/a"))) +
      EncodeRecord(RecordKind::kPositions, EncodePositionsBody(0, kChanged));
  FakeFile journal(old);
  const std::vector<JournaledFile> files = ReadJournal(journal);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(PositionsOf(journal, files[0]), kChanged);
  // The added record is complete, so it cannot pass for a torn one: a kind that version 1 lacks
  // makes the whole journal unreadable.
  FakeFile writing(old + Writing(0));
  EXPECT_THROW(ReadJournal(writing), std::system_error);
}

TEST(JournalTest, AFileLeftUnwrittenIsAsItWas) {
  // Its writes-begin record synced with another file's, then left.
  const std::string left = EncodeRecord(RecordKind::kUnwritten, "\0"s);
  const std::string records =
      EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(0, "/a"))) +
      EncodeRecord(RecordKind::kPositions, EncodePositionsBody(0, kChanged)) +
      Writing(0) +
      EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(1, "/b"))) +
      Writing(1) + left;
  // The last record takes back the kWriting of file 0, which leaves only "/b" to be told.
  FakeFile journal(Header() + records);
  const std::vector<JournaledFile> files = ReadJournal(journal);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/b");
  // Version 2 had no such record.
  FakeFile older(Header().substr(0, 8) + "\2\0\0\0"s + records);
  EXPECT_THROW(ReadJournal(older), std::system_error);
}

TEST(JournalTest, PositionsAreReadAgainFromTheirRecord) {
  const std::vector<ChangedPosition> later = {{1000, 1}, {2000, 0}};
  // The positions of one file lie in two records, the first ending at 300 and the second starting
  // at 1000.
  FakeFile journal(
      Header() +
      EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(0, "/a"))) +
      EncodeRecord(RecordKind::kPositions,
                   EncodePositionsBody(0, {kChanged.data(), 4})) +
      EncodeRecord(RecordKind::kPositions, EncodePositionsBody(0, later)) +
      Writing(0));
  const std::vector<JournaledFile> files = ReadJournal(journal);
  ASSERT_EQ(files.size(), 1u);
  PositionReader positions(journal, files[0]);
  // Reads from wherever the reader stands to the end, so each call shows where the step before it
  // left the reader.
  const auto read = [&] {
    std::vector<std::uint64_t> all;
    while (const std::optional<ChangedPosition> one = positions.Next()) {
      all.push_back(one->position);
    }
    return all;
  };
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{0, 4, 9, 300, 1000, 2000}));
  // Going back lands on the start of a record, not on the position asked for: 1500 lies in the
  // second record, so reading resumes at 1000, and 9 lies in the first, so it resumes at 0. A
  // caller has to skip the positions it does not want.
  positions.Back(1500);
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{1000, 2000}));
  positions.Back(9);
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{0, 4, 9, 300, 1000, 2000}));
}

TEST(JournalTest, Crc32) {
  EXPECT_EQ(Crc32(""), 0u);
  // The usual check value of CRC-32. Nine bytes make one group of eight and one byte over; the 43
  // bytes below make five groups and three over.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  // Eight bytes at a time and the rest one at a time agree with the
  // checksum zlib gives for these.
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

class JournalFileTest : public TempDirTest {};

// Eight threads share one Journal, each through a FileJournal of its own, so records of different
// files can mix in the log.
TEST_F(JournalFileTest, FilesWrittenAtOnceEachKeepTheirRecords) {
  const std::string path = (dir_ / "undo.log").string();
  constexpr int kFiles = 8;
  // Times in whole seconds, which every file system keeps.
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Enough pieces that each file's positions take several records.
  constexpr std::uint64_t kPieces = 50000;
  {
    Journal journal(path);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i) {
      // The index is copied because the loop changes it while the threads run. The rest is shared
      // by reference, which holds because the threads are joined before the block ends.
      threads.emplace_back([&, i] {
        const std::unique_ptr<File> file =
            OpenOrCreate((dir_ / ("f" + std::to_string(i))).string());
        file->SetModifiedTime(i * kSecond);
        // Made after the time is set, since the test expects that time as modified_before.
        FileJournal told(&journal, *file);
        // ".png" and ".Png" in each window, 100 bytes a piece.
        const std::string window =
            ".png"
            "...."
            ".Png";
        // Offsets in the window. Piece 3, for example, gives the positions 300 and 308.
        const std::size_t found[] = {0, 8};
        for (std::uint64_t piece = 0; piece < kPieces; ++piece) {
          told.Found(TextForm::kBytes, Case::kAny, kPieces * 100, window,
                     piece * 100, found);
        }
        // Order matters: the journal has to tell of the writes before they begin, and Written has
        // to come after the new time is set, as that is the time expected in modified_after.
        told.BeforeWrites();
        file->SetModifiedTime((1000 + i) * kSecond);
        told.Written(*file);
        told.BeforeSync();
        file->Close();
      });
    }
    for (std::thread& thread : threads) thread.join();
    journal.Close();
  }
  const std::unique_ptr<File> file = OpenForReading(path);
  const std::vector<JournaledFile> files = ReadJournal(*file);
  ASSERT_EQ(files.size(), std::size_t{kFiles});
  for (const JournaledFile& one : files) {
    // The files may stand in the journal in any order, so the index is found again from the time:
    // 3'000'000'000 gives 3.
    const std::int64_t i = one.modified_before / kSecond;
    EXPECT_EQ(std::filesystem::path(one.path).filename(),
              "f" + std::to_string(i));
    EXPECT_GT(one.positions.size(), 1u);
    ASSERT_TRUE(one.modified_after);
    EXPECT_EQ(*one.modified_after, (1000 + i) * kSecond);
    EXPECT_EQ(one.letter_case, Case::kAny);
    const std::vector<ChangedPosition> all = PositionsOf(*file, one);
    ASSERT_EQ(all.size(), 2 * kPieces);
    EXPECT_EQ(all[1], (ChangedPosition{8, 1}));
    // The last piece starts at 49999 * 100, so its second position is 4999908.
    EXPECT_EQ(all.back(), (ChangedPosition{(kPieces - 1) * 100 + 8, 1}));
  }
  // Another run's journal is never written over.
  EXPECT_THROW(Journal{path}, std::system_error);
}

TEST_F(JournalFileTest, AFileCreatedBetweenFilesBegun) {
  const std::string path = (dir_ / "undo.log").string();
  const std::string image = (dir_ / "a.jpg").string();
  // The s suffix keeps the bytes after the zero, 12 in all.
  const std::string bytes = "\xff\xd8 a JPEG\0\xff\xd9"s;
  Put("a.jpg", bytes);
  Put("check", "123456789");
  const std::unique_ptr<File> created = OpenForReading(image);
  {
    Journal journal(path);
    // Takes a number first, then appends the file record and its kWriting record in a single
    // synced call.
    const auto begin = [&](const std::string& name) {
      const std::uint64_t number = journal.Number();
      journal.AppendSynced(
          EncodeRecord(RecordKind::kFile, EncodeFileBody(Begun(number, name))) +
          Writing(number));
      return number;
    };
    EXPECT_EQ(begin("/a.html"), 0u);
    // Takes a number of its own, 1, which is why the next file begun gets 2.
    journal.Created(*created, image);
    EXPECT_EQ(begin("/b.html"), 2u);
    journal.Close();
  }
  const std::unique_ptr<File> file = OpenForReading(path);
  const std::vector<JournaledFile> files = ReadJournal(*file);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].created_crc, std::nullopt);
  EXPECT_EQ(files[2].path, "/b.html");
  const JournaledFile& jpeg = files[1];
  EXPECT_EQ(jpeg.number, 1u);
  EXPECT_EQ(jpeg.path, image);
  EXPECT_EQ(jpeg.id, created->Id());
  EXPECT_EQ(jpeg.length, bytes.size());
  // The CRC-32 of zlib and PNG.
  EXPECT_EQ(jpeg.created_crc, CrcOfFile(*created, bytes.size()));
  const std::unique_ptr<File> check = OpenForReading((dir_ / "check").string());
  EXPECT_EQ(CrcOfFile(*check, 9), 0xcbf43926u);
  // Asking for one byte more than the file holds gives no checksum, not the checksum of a part.
  EXPECT_EQ(CrcOfFile(*created, bytes.size() + 1), std::nullopt);
}

}  // namespace
}  // namespace png2jpg
