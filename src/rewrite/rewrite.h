#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/dir.h"
#include "os/file.h"
#include "rewrite/choose.h"
#include "scan/scan.h"

namespace png2jpg {

/// How much of the file the rewrite reads at a time, into its one buffer.
inline constexpr std::size_t kPieceSize = std::size_t{256} << 10;

struct DiffRules;
class FileJournal;
class Journal;

/// The files with several names (hard links) that a walk has begun, by
/// identity. Safe to use from several threads.
class LinkedFiles {
 public:
  /// Whether the file is this one's to rewrite: true for the first name of
  /// it that asks, false for every later one.
  bool Claim(const ObjectId& id);
  /// Whether a name of it has claimed it.
  bool Claimed(const ObjectId& id);
  /// Whether any file has been claimed.
  bool Any();

 private:
  std::mutex mutex_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> claimed_;
};

/// What a run asks of the rewrite beyond its usual work.
struct Rules {
  /// Change nothing, and only count what would change. Whether a file with
  /// something to change may be written is asked of the system
  /// (CheckMayWrite), so that what would stop the real run's open stops
  /// this too; nothing is opened for writing.
  bool dry_run = false;
  /// Which ".png" is replaced: exactly that, or in any case (-i), each
  /// letter keeping its case.
  Case letter_case = Case::kExact;
  /// Only occurrences that end a reference whose .jpg exists (see Chooser);
  /// names from the root are found in `root` (null: left), and `base_url`,
  /// where not empty, is this site's address.
  bool only_existing = false;
  bool list_left = false;  // keep the references left, for a listing
  /// Files a dry run's conversion would have made, which the choice counts
  /// as existing (--convert -n), or null.
  const PlannedFiles* planned = nullptr;
  Folder* root = nullptr;
  std::string base_url;
  /// Where a walk finds files with several names: each is rewritten once,
  /// by the first name that reaches it (RewriteFoundFile).
  LinkedFiles* linked = nullptr;
  /// A file named on the command line that holds a NUL byte is left, as a
  /// walk leaves a binary file (--text-only).
  bool text_only = false;
  /// Where each change is shown as a diff instead (--diff), or null.
  const DiffRules* diff = nullptr;
  /// Where every change is journaled before it is written (--undo-log), or
  /// null. The journal's own file is left alone wherever it is met, by its
  /// identity.
  Journal* journal = nullptr;
};

/// What the rewrite of one file did.
struct Outcome {
  std::uint64_t changed = 0;  // occurrences changed, or in a dry run would be
  std::vector<Left> lefts;    // references left alone (--only-existing)
  std::uint64_t left_total = 0;
  bool binary = false;  // left alone as binary: it holds a NUL byte
};

/// The chooser of a file in `referring`, where the rules ask for one
/// (--only-existing), reporting what it leaves where they list it.
std::optional<Chooser> ChooserOf(Folder* referring, const Rules& rules);

/// What a rewrite that changed `changed` occurrences did, with what the
/// chooser left; and what one that left a binary file did.
Outcome OutcomeOf(std::uint64_t changed, const std::optional<Chooser>& chooser);
Outcome BinaryLeft();

/// A stretch with at most this many occurrences keeps their positions from
/// the first pass to the second; a denser one is read again to find them.
inline constexpr std::size_t kFewOccurrences = 8;

/// The file is cut into at most this many stretches, so that what the first
/// pass keeps for the second stays small for a file of any length.
inline constexpr std::size_t kMostStretches = 16384;

/// How the file writes its text, as its first bytes tell: a file that starts
/// with a UTF-16 byte-order mark (FF FE, FE FF) is UTF-16 of that order, and
/// its ".png" is the one written in it, two bytes a character, aligned to
/// the mark. Any other file is bytes (UTF-8, with a mark or not, is bytes).
enum class TextForm { kBytes, kUtf16Le, kUtf16Be };

/// What the first pass found in one stretch, for the second.
struct Stretch {
  std::uint64_t count = 0;         // occurrences that start in it
  std::uint64_t position_sum = 0;  // of their positions, wrapping around
  // Where its positions start in Plan::positions, when count is at most
  // kFewOccurrences; a denser stretch keeps none.
  std::size_t first_position = 0;
  // With a chooser, the sum of what it chose its occurrences on
  // (Chooser::Choose), wrapping around.
  std::uint64_t chosen_sum = 0;
};

/// What the first pass found: enough for the second to write every change
/// of the file, and for a caller to decide whether there is anything to do.
struct Plan {
  std::uint64_t length = 0;        // as the file said when the pass began
  std::uint64_t stretch_size = 0;  // bytes, a whole number of pieces
  TextForm form = TextForm::kBytes;
  Case letter_case = Case::kExact;  // which ".png" it found
  bool holds_nul = false;       // a NUL byte, in a file of bytes (never UTF-16)
  std::uint64_t total = 0;      // occurrences in the whole file
  std::uint64_t write_end = 0;  // one past the last byte to be written
  std::vector<Stretch> stretches;
  std::vector<std::uint64_t> positions;  // of the stretches with few
  // With a chooser, what it chose each of those positions on.
  std::vector<std::uint64_t> chosen;
};

/// The first pass: reads the whole file, from its first byte to its end, and
/// writes nothing. Its content must be exactly as long as the file said when
/// this began. The file may be open for reading only.
/// With a chooser (--only-existing), only the occurrences it chooses
/// count, and it keeps what it leaves. With `stop_at_nul`, it stops at the
/// piece where a file of bytes shows a NUL byte: holds_nul is all that the
/// plan then says (a binary file, which a walk leaves, need not be read to
/// its end). With a journal, every occurrence it counts is told to it.
Plan FirstPass(File& file, std::size_t piece_size = kPieceSize,
               Case letter_case = Case::kExact, Chooser* chooser = nullptr,
               bool stop_at_nul = false, FileJournal* journal = nullptr);

/// The second pass: writes every change of the plan into the file, which
/// must be the one the plan was made of, now open for writing (and, on
/// Linux, by no other open file description of this process, or no lease
/// can be had). Does nothing when the plan has nothing to replace; otherwise
/// checks the length, writes, syncs and checks the length once more. Leaves
/// the file open.
///
/// What is written: only the bytes that change, the "pn" of each ".png"
/// becoming "jp" (in UTF-16, "p\0n" becoming "j\0p"), each occurrence read
/// again just before its write, so that one changed meanwhile fails rather
/// than taking a wrong write; with a chooser, the name in front of it is
/// read again with it, and one that is not what the first pass chose it on
/// fails too (in a dense stretch, the sum of what its occurrences were
/// chosen on is checked before its writes). No other byte is written, so
/// holes and the blocks a copy-on-write copy shares stay as they are, and
/// another program's edits to other bytes are kept; the only moment left is
/// the one between an occurrence's read and its write (a file cut short
/// just then takes that write past its new end, and the pass fails at its
/// next read or its length check).
///
/// Where the file can be held exclusively (File::TryHoldExclusive: a write
/// lease on Linux, the open itself on Windows), changes that lie in the same
/// or neighbouring 4 KiB pages of a stretch with many are joined into one
/// write from a buffer read under the hold, since nobody else can write the
/// file meanwhile. Once another program asks for the file, the hold is let
/// go as soon as the rest of the piece in hand is read again, and the rest
/// is written one occurrence at a time.
///
/// No write reaches across a 4 KiB edge (or a block edge of the file, where
/// blocks are larger) that an occurrence's change straddles: such a change
/// gets a write of its own, since a file system that runs out of space cuts
/// a write between pages. A write cut inside a change anyway is mended: the
/// part that landed is put back.
///
/// A ".png" that was not there when the first pass read its place is left
/// as it is. In a stretch with few, only the occurrences found are visited;
/// in a denser one, which is read again, the one that does not belong is
/// told apart by the count and positions the first pass kept; where that
/// cannot tell (more than one appeared, or others are gone or moved), the
/// stretch has changed, and it fails.
///
/// Throws on any failure. A failure before the writes leaves the file as it
/// was; during them, every occurrence is left either old or new. No write
/// order makes a change that crosses a page edge safe from SIGKILL, a power
/// loss or a failed writeback: these can leave such an occurrence half
/// changed.
///
/// With a journal (the one the first pass told the positions), what it was
/// told is synced before the first write, and the file's time after is told
/// once the file is synced. What is written is what it was told: a few
/// occurrences are written from the first pass's positions, and a dense
/// stretch, read again, holds the same count and position sum (a stranger,
/// never told, is left).
void SecondPass(File& file, const Plan& plan,
                std::size_t piece_size = kPieceSize, Chooser* chooser = nullptr,
                FileJournal* journal = nullptr);

/// The second pass in its three steps, for a plan with something to
/// replace, so that what lies between them can be shared by several files:
/// the checks before the writes (the length, and that the file may grow as
/// far as the writes reach); the writes, the journal's records synced first
/// and the file's record of being done kept last; and after them that
/// record appended, the sync and the length checked once more.
void CheckBeforeWrites(File& file, const Plan& plan);
void WriteChanges(File& file, const Plan& plan,
                  std::size_t piece_size = kPieceSize,
                  Chooser* chooser = nullptr, FileJournal* journal = nullptr);
void EndWrites(File& file, const Plan& plan, FileJournal* journal = nullptr);

/// Rewrites the open file in place so that every ".png" in it reads ".jpg",
/// then closes it: the first pass, then, if there was nothing to replace,
/// the file is only marked as modified (an empty file too); otherwise the
/// second pass. Returns how many occurrences it changed.
std::uint64_t RewriteOpenFile(File& file, std::size_t piece_size = kPieceSize,
                              Case letter_case = Case::kExact,
                              Chooser* chooser = nullptr);

/// Opens the file at path with OpenForUpdate and rewrites it as above;
/// returns how many occurrences it changed, or in a dry run would change
/// (then the file is opened for reading only, and the system asked whether
/// it may be written).
Outcome RewriteFile(const std::string& path, const Rules& rules = {});

/// Rewrites the file `name` that a folder walk found in `folder`, by
/// stricter rules than a named file's: a file with several names that
/// another name of it has already reached in this walk (Rules::linked) is
/// left to that one, as done; it is opened for reading only for
/// the first pass, and left exactly as it was, not even marked as modified,
/// when it has nothing to replace or holds a NUL byte (a binary file: an
/// image, a font, an archive; UTF-16 text is no binary). Otherwise it is
/// opened again, for writing, checked to be the same file, and its changes
/// are written by the second pass. Returns how many occurrences it changed,
/// or in a dry run would change: 0 for a file left alone.
Outcome RewriteFoundFile(Folder& folder, const std::string& name,
                         const Rules& rules = {},
                         std::size_t piece_size = kPieceSize);

}  // namespace png2jpg
