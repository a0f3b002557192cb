#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/dir.h"
#include "os/file.h"
#include "rewrite/choose.h"
#include "rewrite/journal.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// The rewrite of a file that a walk found (RewriteFoundFile), in its
/// steps, so that a walk can take a few files through each step together:
/// the journal is then synced once for them all before their first writes,
/// and the writeback of each is begun as soon as it is written, so that the
/// waits for the device overlap while each file is still synced on the
/// descriptor that wrote it, the one sure to hear of a failed writeback.
///
/// Survey comes first; Open, Write and Finish follow, in that order, only
/// for a file it left with changes to write. Whatever a step throws fails
/// this file alone, which then takes no further step. Until Finish has
/// returned, nothing says its changes reached the device, and the outcome
/// says nothing was changed.
class FoundRewrite {
 public:
  /// The file `name` in `folder`, by `rules`; with a journal, what it tells
  /// it before the writes and once done goes through `batch`, which must
  /// outlive this.
  FoundRewrite(Folder& folder, std::string name, const Rules& rules,
               JournalBatch* batch = nullptr,
               std::size_t piece_size = kPieceSize);
  FoundRewrite(const FoundRewrite&) = delete;
  FoundRewrite& operator=(const FoundRewrite&) = delete;

  /// The first pass, opened for reading only. Returns whether there is
  /// something to write: not for another name of a file already claimed,
  /// the run's own journal, a binary file or one with nothing to replace;
  /// never in a dry run, which asks whether the file may be written instead.
  bool Survey();

  /// How long the file was when it was surveyed.
  std::uint64_t length() const { return plan_.length; }

  /// Opens the file again, for writing, checks that it is the same one, as
  /// long as it was and may be written as far as the plan says; with a
  /// journal, gives the batch what it told, and that writes begin.
  void Open();

  /// Writes every change, the journal synced first (once for the batch),
  /// gives the batch the record that the file is done, and begins putting
  /// the changes on the device.
  void Write();

  /// Appends what the batch keeps, waits until the changes are on the
  /// device, checks the length once more, and closes the file.
  void Finish();

  /// Instead of Write, after Open: leaves the file as it is (a stop came),
  /// tells the journal so, and closes it.
  void Leave();

  /// Whether Open has opened the file for writing.
  bool opened() const { return file_ != nullptr; }

  /// What the rewrite did: after a Survey that found nothing to write, or
  /// after Finish.
  const Outcome& outcome() const { return outcome_; }

 private:
  Folder& folder_;
  const std::string name_;
  const Rules& rules_;
  JournalBatch* const batch_;
  const std::size_t piece_size_;
  std::optional<Chooser> chooser_;
  std::unique_ptr<File> reading_;
  std::optional<FileJournal> journal_;
  ObjectId id_;  // of the file the first pass read
  Plan plan_;
  std::unique_ptr<File> file_;
  Outcome outcome_;
};

}  // namespace png2jpg
