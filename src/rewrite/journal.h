#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "rewrite/rewrite.h"
#include "scan/scan.h"

namespace png2jpg {

// The journal of a run (--undo-log), which tells what it changed, so that
// --undo can put it back. It is written ahead: every position of a file is
// in the synced journal before the file's first write.
//
// The format: a header, the 8 bytes "\x89P2Jlog\n" and the version, 4 bytes
// little-endian (3); then records, each a kind (1 byte), the length of its
// body (a varint), the body, and the CRC-32 (IEEE, little-endian, 4 bytes)
// of the kind, the length and the body. A varint is 7 bits a byte, the low
// ones first, the high bit set on every byte but the last; a signed number
// is zigzag-encoded first. Every body starts with the file's number (a
// varint) that its kind-1 record gave it, which comes before its others.
//
//   1, a file begun: its number, its text form (0 bytes, 1 UTF-16LE, 2
//      UTF-16BE), its case (0 exact, 1 any, -i), its identity (device and
//      object, 8 bytes each, little-endian), its length, its modification
//      time before (signed, nanoseconds since 1970), and its absolute path
//      (the length, then the UTF-8 bytes).
//   2, positions to change, as the first pass found them: the number, a
//      count, then one varint for each: the distance from the one before
//      (from 0 for the first), times 8, plus the case of its ".png": 1 for
//      an upper-case P, 2 for N, 4 for G.
//   3, a file done: the number and its modification time after the run's
//      writes (signed); in a walk, once written, before the file's sync.
//   4, writes begin: the number. Synced before the file's first write; a
//      file without it was never written, and its records say nothing.
//   5, a file created (--convert's JPEG), written and synced before the
//      file has its name: its number, its identity, its length, the CRC-32
//      of its bytes (4 bytes) and its absolute path.
//   6, left unwritten: the number. A file whose writes-begin record was
//      synced with those of the files written before it, and which was
//      then left before its first write (a stop came): it is as it was.
//
// A record cut short by the end of the journal is one a run did not finish
// writing, and dropped; so is a last record whose checksum fails. Version
// 1 had no kind 4: every file it tells of may have been written.

inline constexpr std::string_view kJournalMagic{"\x89P2Jlog\n", 8};
inline constexpr std::uint32_t kJournalVersion = 3;

enum class RecordKind : std::uint8_t {
  kFile = 1,
  kPositions = 2,
  kDone = 3,
  kWriting = 4,
  kCreated = 5,
  kUnwritten = 6
};

/// One occurrence a run changes: where its ".png" starts, and the case of
/// its three letters (1: P, 2: N, 4: G upper-case).
struct ChangedPosition {
  std::uint64_t position = 0;
  std::uint8_t letters = 0;
  bool operator==(const ChangedPosition&) const = default;
};

/// What the journal says of one file a run began to write.
struct JournaledFile {
  std::uint64_t number = 0;
  TextForm form = TextForm::kBytes;
  Case letter_case = Case::kExact;
  ObjectId id;
  std::uint64_t length = 0;
  std::int64_t modified_before = 0;
  std::string path;
  std::optional<std::int64_t> modified_after;  // once it was done
  // Where its records of positions lie in the journal: their bodies.
  struct Extent {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<Extent> positions;
  // A file the run created (kind 5), which an undo removes: the CRC-32 of
  // its bytes.
  std::optional<std::uint32_t> created_crc;
};

/// The CRC-32 (IEEE) of `bytes`; after `crc`, that of the bytes before
/// them followed by these.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);

/// The CRC-32 of the first `length` bytes of `file`, and whether it has
/// that many.
std::optional<std::uint32_t> CrcOfFile(File& file, std::uint64_t length);

/// The record of `kind` with `body`, as the journal holds it.
std::string EncodeRecord(RecordKind kind, std::string_view body);

/// The bodies of the records.
std::string EncodeFileBody(const JournaledFile& file);
std::string EncodePositionsBody(std::uint64_t number,
                                std::span<const ChangedPosition> changed);
std::string EncodeDoneBody(std::uint64_t number, std::int64_t modified);

/// The case letters of the occurrence `bytes` of `form` (1: P, 2: N, 4: G
/// upper-case).
std::uint8_t LettersOf(std::string_view bytes, std::string_view pattern);

/// Reads the journal in `file`: every file it tells of that the run began
/// to write, in the order they were begun, each with where its positions
/// lie. Fails where the file is no journal of this version or one
/// before, or where a record but the last is damaged.
std::vector<JournaledFile> ReadJournal(File& file);

/// Calls `each` for every occurrence of the record of positions at
/// `extent`, in order. Fails where it does not decode.
void ReadPositions(File& file, const JournaledFile::Extent& extent,
                   const std::function<void(const ChangedPosition&)>& each);

/// The positions of one file of the journal, in order, a record in memory
/// at a time. Fails where a record does not decode.
class PositionReader {
 public:
  PositionReader(File& journal, const JournaledFile& file)
      : journal_(journal), file_(file) {}

  /// The next position, or none after the last.
  std::optional<ChangedPosition> Next();

  /// Goes back, where it is past it, to the first position from
  /// `position` on.
  void Back(std::uint64_t position);

 private:
  File& journal_;
  const JournaledFile& file_;
  std::size_t extent_ = 0;  // the next to read
  std::string body_;        // of the one before
  std::size_t at_ = 0;
  std::uint64_t left_ = 0;  // positions left in it
  ChangedPosition last_;
  // The first position of each record read so far, where one was.
  std::vector<std::uint64_t> firsts_;
};

/// The journal a run writes. Safe to use from several threads: the records
/// of files written at once interleave, each naming its file by number.
class Journal {
 public:
  /// Opens the journal at path, created where it is missing. An existing
  /// file that is not empty is refused: it is another run's journal, or
  /// something else.
  explicit Journal(const std::string& path);

  /// Which file it is: the run leaves it alone wherever it meets it.
  const ObjectId& id() const { return id_; }

  /// A number for a file begun, unique in the journal.
  std::uint64_t Number();

  /// Appends whole records, synced later; returns where the journal ends
  /// after them.
  std::uint64_t Append(std::string_view records);

  /// Returns once the journal is synced up to `end`: at once where a sync
  /// since has made it so. One thread syncs at a time, and those that ask
  /// meanwhile wait for it, then share the next sync, which covers what
  /// they all appended. Once a sync failed, every later call fails with
  /// it, since the system may not tell a lost write again.
  void SyncUpTo(std::uint64_t end);

  /// Appends whole records, and returns once they and all before them are
  /// synced (SyncUpTo).
  void AppendSynced(std::string_view records);

  /// Tells of the file `created`, written and synced, before it gets its
  /// name, whose absolute path is `path`; and syncs.
  void Created(File& created, const std::string& path);

  /// Syncs what is left and closes.
  void Close();

 private:
  void AppendLocked(std::string_view records);

  std::mutex mutex_;
  std::unique_ptr<File> file_;
  ObjectId id_;
  std::uint64_t end_ = 0;
  std::uint64_t synced_ = 0;  // up to where a sync has made it durable
  bool syncing_ = false;      // a thread is syncing, without the lock
  std::condition_variable synced_now_;
  std::exception_ptr failed_;
  std::atomic<std::uint64_t> files_{0};  // numbered so far, without the lock
};

/// The records of a few files that are written one after another, kept
/// and appended together, and synced once for them all: a sync of the
/// journal costs as much for one file as for many.
class JournalBatch {
 public:
  explicit JournalBatch(Journal* journal) : journal_(journal) {}

  /// Keeps whole records, to be appended with the others.
  void Add(std::string_view records) { records_ += records; }

  /// Keeps whole records that no write waits for (that a file is done):
  /// appended with the next records added, or by Append, and never synced
  /// for themselves.
  void AddLater(std::string_view records) { later_ += records; }

  /// Appends what it keeps.
  void Append();

  /// Appends what it keeps where records were added since the last, and
  /// returns once everything it appended but later records is synced.
  void Sync();

  /// The absolute path of the file at `path`, which is no symbolic link
  /// (a walk opens none): that of its folder, asked of the system once
  /// while the files come from the same folder, and its name.
  std::string AbsolutePathOf(const std::string& path);

 private:
  Journal* journal_;
  std::string records_;
  std::string later_;
  std::uint64_t end_ = 0;     // where the journal ended after records added
  std::uint64_t synced_ = 0;  // up to where Sync has made it durable
  std::string folder_;        // the last folder asked of, as its files name it
  std::string absolute_folder_;  // and its absolute path
};

/// What the run tells the journal of one file: the records of its
/// positions as the first pass finds them, kept in a small buffer and
/// appended as it fills, then synced before the file's first write. With no
/// journal, nothing. With a batch, what is left of them once the first pass
/// is done goes to the batch, to be synced with the other files' records.
class FileJournal {
 public:
  FileJournal(Journal* journal, File& file, JournalBatch* batch = nullptr)
      : journal_(journal), file_(file), batch_(batch) {}

  bool on() const { return journal_ != nullptr; }

  /// The occurrences found in the window of the piece at `offset`, of
  /// `form`, at `found` in it: the file is begun at the first.
  void Found(TextForm form, Case letter_case, std::uint64_t length,
             std::span<const char> window, std::uint64_t offset,
             std::span<const std::size_t> found);

  /// Once the first pass is done, with a batch: what is left of what was
  /// told goes to the batch, with the record that writes begin, so that
  /// BeforeWrites finds it synced with the other files'.
  void Ready();

  /// Before the file's first write: what was told is synced.
  void BeforeWrites();

  /// Once the file is written: that it is done, with its modification
  /// time as the run's writes left it, kept (with a batch, in the batch)
  /// until BeforeSync. A file that another program writes to later, while
  /// the run waits for its sync, is then not taken for the run's alone:
  /// the undo leaves its time.
  void Written(File& file);

  /// Before the file's sync: what is kept is appended (with a batch, once
  /// for the files written one after another), so that a run killed
  /// while they wait for the device still has the time each was left
  /// with.
  void BeforeSync();

  /// Where Ready told the batch that writes begin, and the file is left
  /// before its first write: that it was left as it was.
  void Unwritten();

 private:
  void Begin(TextForm form, Case letter_case, std::uint64_t length);
  void EndPositions();

  // A buffer of this many bytes of records is appended as it fills.
  static constexpr std::size_t kBatch = std::size_t{64} << 10;

  // The records that end what was told: the last positions and that writes
  // begin.
  std::string Ending();

  Journal* journal_;
  File& file_;
  JournalBatch* batch_;
  bool ready_ = false;  // what it told is in the batch
  bool begun_ = false;
  std::uint64_t number_ = 0;
  std::string records_;  // whole records, not appended yet
  std::string deltas_;   // of the record of positions under way
  std::uint64_t count_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace png2jpg
