#pragma once

#include <cstdint>

#include "os/file.h"
#include "rewrite/journal.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// What the undo of one file did.
struct Undone {
  std::uint64_t put_back = 0;  // occurrences that read ".png" again
  std::uint64_t left = 0;      // that read neither what the run wrote nor
                               // what it found: changed since, left
  bool time_restored = false;  // its modification time from before the run
};

/// Puts back what the run that wrote `journal` changed in the file it tells
/// of (--undo): it must be the same file, of the same length, or it fails
/// and is left as it is. Every recorded occurrence that reads what the run
/// wrote (".jpg" in the recorded case) reads ".png" again, in its own case;
/// one that reads ".png" already is as it was; any other is left, and
/// counted. The writes are those of a run's second pass: stop signals held,
/// each occurrence read again just before its write, joined only where the
/// file is held, and synced. Where every occurrence reads ".png" and the
/// file's modification time is still the one the run left, the time from
/// before the run is set again. In a dry run, nothing is written, and
/// `put_back` counts what would be; with `diff` (--diff), nothing is
/// written either, and what would change is printed as a unified diff
/// (PrintUndoDiff).
Undone UndoFile(File& journal, const JournaledFile& file, bool dry_run,
                const DiffRules* diff = nullptr);

/// Removes the file that the run created (JournaledFile::created_crc, a
/// JPEG of --convert) where it is still the file written: the same file, of
/// the same length, with the same bytes (their CRC-32). Returns whether it
/// did (in a dry run, would): false where no file has that name now. Fails,
/// leaving it, where another file or other bytes are there.
bool RemoveCreated(const JournaledFile& created, bool dry_run);

}  // namespace png2jpg
