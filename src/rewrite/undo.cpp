/*
 * Reverses what a recorded run did to one file: changed occurrences are written back, or a file it
 * created is removed. For the first, the journal's positions pass through a callback into a batch,
 * which is checked and written once a position falls in another piece. Batch and counts live in
 * one object, so the last batch must be flushed before the counts are read. For the second,
 * identity, length and checksum must match before the name is removed.
 */
#include "rewrite/undo.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "os/dir.h"
#include "os/error.h"
#include "os/signal_hold.h"
#include "rewrite/diff.h"
#include "rewrite/form.h"
#include "rewrite/mismatch.h"
#include "rewrite/reader.h"
#include "rewrite/writer.h"

namespace png2jpg {
namespace {

// The undo of one file, a piece at a time: the recorded positions of each
// piece are checked in its window, read just now, and those that read what
// the run wrote are written back.
class Undoing {
 public:
  // The writer gets the undo form, whose occurrence is what the run wrote; the run's own form
  // serves only to recognise occurrences that already read as before.
  Undoing(File& file, const JournaledFile& journaled, bool dry_run)
      : file_(file),
        run_form_(FormOf(journaled.form)),
        form_(UndoFormOf(journaled.form)),
        dry_run_(dry_run),
        reader_(file, kPieceSize, journaled.length, nullptr),
        writer_(file, form_, Case::kAny, file.BlockSize(), true) {}

  void Hold() {
    if (!dry_run_) writer_.Hold();
  }
  void Release() {
    if (!dry_run_) writer_.Release();
  }

  // The recorded occurrences come in order, within each record.
  void Add(const ChangedPosition& changed) {
    // Rounds down to the start of the piece: were pieces 1000 bytes long, position 2345 would give
    // 2000, and Flush would look at 345 in the window.
    const std::uint64_t piece = changed.position / kPieceSize * kPieceSize;
    // A step backwards would put the batch out of order, and WriteFound ends its joined runs by
    // binary search, which needs ascending positions. With nothing pending the flush does nothing,
    // so the first position needs no special case.
    if (piece != offset_ || changed.position < last_) Flush();
    offset_ = piece;
    last_ = changed.position;
    pending_.push_back(changed);
  }

  void Flush() {
    if (pending_.empty()) return;
    const std::span<char> window = reader_.ReadWindow(offset_);
    back_.clear();
    for (const ChangedPosition& changed : pending_) {
      const auto at = static_cast<std::size_t>(changed.position - offset_);
      const std::size_t size = form_.occurrence.size();
      // An occurrence may start in this piece and end past it, so the bound is the window's size,
      // not the piece's.
      if (at + size > window.size()) {
        ThrowMismatch(file_, "read", Mismatch::kEndedEarly);
      }
      const std::string_view bytes(window.data() + at, size);
      if (Reads(bytes, form_.occurrence, changed.letters)) {
        back_.push_back(at);
      } else if (!Reads(bytes, run_form_.occurrence, changed.letters)) {
        ++undone_.left;
      }
    }
    pending_.clear();
    // Counted apart from the write, so that a dry run gives the number too.
    undone_.put_back += back_.size();
    if (!dry_run_) writer_.WriteFound(window, offset_, back_, std::nullopt);
  }

  const Undone& undone() const { return undone_; }

 private:
  static bool Reads(std::string_view bytes, std::string_view pattern,
                    std::uint8_t letters) {
    return Matches(bytes, pattern, Case::kAny) &&
           LettersOf(bytes, pattern) == letters;
  }

  File& file_;
  const Form& run_form_;
  const Form& form_;
  bool dry_run_;
  Reader reader_;
  Writer writer_;
  std::uint64_t offset_ = 0;
  std::uint64_t last_ = 0;
  std::vector<ChangedPosition> pending_;
  std::vector<std::size_t> back_;
  Undone undone_;
};

}  // namespace

Undone UndoFile(File& journal, const JournaledFile& journaled, bool dry_run,
                const DiffRules* diff) {
  // A diff makes the run a dry one: the file is opened for reading, with no hold, write or sync.
  dry_run = dry_run || diff != nullptr;
  const std::unique_ptr<File> file =
      dry_run ? OpenForReading(journaled.path) : OpenForUpdate(journaled.path);
  if (file->Id() != journaled.id) ThrowReplaced("open", journaled.path);
  CheckLength(*file, journaled.length);
  // Taken before the first write, which would itself move the time and spoil the comparison with
  // modified_after.
  const std::int64_t modified = file->ModifiedTime();
  Undoing undoing(*file, journaled, dry_run);
  Undone undone;
  {
    // Lasts to the end of the block, so it also covers the sync and the setting of the time.
    const SignalHold hold(Holding::kStopsAndSuspends);
    undoing.Hold();
    for (const JournaledFile::Extent& extent : journaled.positions) {
      ReadPositions(journal, extent, [&](const ChangedPosition& changed) {
        undoing.Add(changed);
      });
      // Positions of the extent's last piece are still pending here, as no later one pushed them
      // out.
      undoing.Flush();
    }
    undoing.Release();
    undone = undoing.undone();
    if (diff != nullptr) {
      PrintUndoDiff(*file, journal, journaled, undone.put_back, diff->color,
                    *diff->out);
    }
    if (!dry_run && undone.put_back > 0) file->Sync();
    CheckLength(*file, journaled.length);
    // The time the run left, and nothing changed since: the time before.
    if (undone.left == 0 && journaled.modified_after == modified) {
      // Set after the last write, since a later one would move the time again.
      if (!dry_run) file->SetModifiedTime(journaled.modified_before);
      undone.time_restored = true;
    }
  }
  file->Close();
  return undone;
}

namespace {

class ChangedSinceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "created file changed"; }
  std::string message(int /*condition*/) const override {
    return "not the file the run wrote: changed or replaced since";
  }
};

}  // namespace

bool RemoveCreated(const JournaledFile& created, bool dry_run) {
  if (!IsRegularFile(created.path)) return false;
  const std::unique_ptr<File> file = OpenForReading(created.path);
  // The cheap checks come first: the whole file is read for its CRC only if identity and length
  // agree.
  if (!(file->Id() == created.id) || file->Length() != created.length ||
      CrcOfFile(*file, created.length) != created.created_crc) {
    // Static because an error code keeps only a pointer to its category, which must outlive the
    // exception thrown.
    static const ChangedSinceCategory category;
    ThrowFailure({1, category}, "remove", created.path);
  }
  file->Close();
  if (dry_run) return true;
  // The name is removed within its opened parent folder, so the path is cut after its last
  // separator: "a/b.jpg" gives "b.jpg", and a path with none is used whole.
  const std::size_t last = created.path.find_last_of(PathSeparators());
  const std::unique_ptr<Folder> folder = OpenParentFolder(created.path);
  folder->RemoveFile(last == std::string::npos ? created.path
                                               : created.path.substr(last + 1));
  return true;
}

}  // namespace png2jpg
