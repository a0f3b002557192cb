#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/dir.h"
#include "os/file.h"
#include "os/stream.h"
#include "rewrite/choose.h"
#include "rewrite/rewrite.h"
#include "scan/scan.h"

namespace png2jpg {

struct JournaledFile;

/// Whether a diff is written with the terminal colors of `git diff`.
enum class Color { kNever, kAlways };

/// Where a run shows its changes as a diff (Rules::diff), and how.
struct DiffRules {
  Stream* out = nullptr;
  Color color = Color::kNever;
};

/// How a diff is printed, beyond which occurrences change.
struct DiffOptions {
  /// Which ".png" changes, as for the rewrite (-i: Case::kAny).
  Case letter_case = Case::kExact;
  Color color = Color::kNever;
  /// Leave a file that holds a NUL byte, as a walk leaves a binary file it
  /// finds (RewriteFoundFile): nothing is printed for it. A file named on
  /// the command line is rewritten whatever it holds, so its diff is text
  /// too, NUL bytes and all, which patch and git apply take as they are.
  bool leave_binary = false;
};

/// Prints on `out` a unified diff of what the rewrite would change in the
/// open file, as `git diff` writes one, and changes nothing: the file is
/// only read, and may be open for reading only. Returns how many
/// occurrences would change (0: nothing is printed).
///
/// The rewrite's own first pass (FirstPass, with `chooser` where only some
/// are rewritten) tells whether anything changes and what; its Reader then
/// finds the same occurrences again for the lines of the diff, so the diff
/// shows exactly the rewrite's changes.
///
/// The headers read "--- a/PATH" and "+++ b/PATH" (DiffName), then hunks
/// "@@ -l,n +l,n @@" with 3 lines of context, merged where their contexts
/// touch or overlap, of whole lines, each byte as it is (CR, NUL and all);
/// a last line without a line break has "\ No newline at end of file"
/// after it. Applied with `patch -p1` or `git apply` in the folder that
/// PATH is relative to (where the run started), the diff makes of the file
/// what the rewrite makes.
/// A file in UTF-16 (a byte-order mark first) is told as git tells a
/// binary file, "Binary files a/PATH and b/PATH differ": patch and git
/// apply pass over that line.
///
/// With Color::kAlways, the colors of git: headers bold, the "@@" line
/// cyan, removed lines red, added ones green, each line ended by "ESC[m"
/// before its CR and LF; the three letters after the '.' of each occurrence
/// that changes ("png" in the removed line, "jpg" in the added one) in
/// reverse video (ESC[7m to ESC[27m), as highlighters of changed words
/// show them, so that they stand out within the red or green.
///
/// Memory stays the same for any length of line or file: the file is read
/// a piece at a time, through once by the first pass and once more to find
/// the hunks, and each hunk is read again to print it, a changed line twice
/// (once as it is, once changed on the way out), a line of context once;
/// only the starts of the last few lines are kept. What is printed goes to
/// `out` in writes of at most 64 KiB, all of it before this returns.
///
/// Throws what reading the file throws; a file that turns out to have
/// changed between the reads is a Mismatch failure, after what was printed
/// of it (memory that does not grow with the file cannot hold it back).
std::uint64_t PrintDiff(File& file, std::string_view path,
                        const DiffOptions& options, Chooser* chooser,
                        Stream& out, std::size_t piece_size = kPieceSize);

/// Prints on `out` the unified diff of what the undo (--undo) puts back in
/// `file`, the one `journaled` tells of in `journal`, as PrintDiff prints a
/// run's: `total` changes (UndoFile's count, which must be what is found
/// again), each journaled position that reads what the run wrote. Its name
/// is the journaled absolute path, so the diff applies from the root folder
/// (`patch -p1 -d /`).
void PrintUndoDiff(File& file, File& journal, const JournaledFile& journaled,
                   std::uint64_t total, Color color, Stream& out);

/// The name a diff header gives the file at `path`, after "a/" and "b/":
/// the path as given, less what names no step ("." and empty names, so
/// "./site//a.html" is "site/a.html": git apply refuses "site/./a.html").
/// An absolute path loses its leading '/', as git writes one:
/// "/srv/site/a.html" gives "a/srv/site/a.html", which `patch -p1`
/// applies from the root folder (`patch -p1 -d /`). A ".." is kept as it
/// is: patch and git apply refuse a name that climbs, so a path that
/// begins with N of them is applied with `patch -p(N+1)` (or `git apply
/// -p(N+1)`) from the folder they lead to.
///
/// In the headers, a name with a control character, '"', '\' or a byte
/// above 127 is quoted as git quotes it ("a/caf\303\251.html" in double
/// quotes), and one with a space has a tab after it on the "---" and "+++"
/// lines, as git writes it; patch and git apply read both so.
std::string DiffName(std::string_view path);

/// The diff of the file at `path`, named on the command line, by the rules
/// of its rewrite (RewriteFile): the letter case, and with only_existing a
/// Chooser from the file's folder and rules.root. Opens the file for
/// reading only. The outcome is what RewriteFile's dry run tells, for the
/// listing and the summary.
Outcome DiffFile(const std::string& path, const Rules& rules, Color color,
                 Stream& out);

/// The diff of the file `name` that a walk found in `folder`, by the rules
/// of RewriteFoundFile: a file with a NUL byte is left (nothing printed, an
/// empty outcome). Its path is folder.PathOf(name).
Outcome DiffFoundFile(Folder& folder, const std::string& name,
                      const Rules& rules, Color color, Stream& out,
                      std::size_t piece_size = kPieceSize);

}  // namespace png2jpg
