#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert.h"
#include "os/dir.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// Why an entry was left out, for the summary: its name begins with '.'
/// (or Windows marks it hidden), an ignore file or a glob leaves it out, it
/// holds a NUL byte, it is a symbolic link (or a junction), or it is
/// neither a file nor a folder (a FIFO, a socket, a device).
enum class Skip { kHidden, kIgnored, kBinary, kLink, kSpecial };
inline constexpr std::size_t kSkipReasons = 5;

/// Which entries a walk takes, beyond the files that need it.
struct WalkOptions {
  /// Only files whose path below the folder walked matches one of these
  /// (gitignore syntax); one that begins with '!' leaves what it matches
  /// out (-g).
  std::vector<std::string> globs;
  /// Entries whose name begins with '.' too, but never .git, .hg or .svn
  /// (--hidden).
  bool hidden = false;
  /// Leave out what ignore files leave out: .gitignore in a git work tree,
  /// its info/exclude and the global excludes file, and .ignore anywhere
  /// (off: --no-ignore).
  bool ignore_files = true;
};

/// What a walk needs of the run it is part of: a guard for each step, and
/// someone to tell each file's outcome to.
class WalkCaller {
 public:
  /// Runs `step`, which works on `path`, so that whatever it throws fails
  /// only that path and the walk goes on. Called from several threads.
  virtual void Guard(std::string_view path,
                     const std::function<void()>& step) noexcept = 0;
  /// Told of each file rewritten or left alone, in the order the walk found
  /// them, one at a time.
  virtual void Tell(std::string_view path, const Outcome& outcome) noexcept = 0;
  /// Whether the walk may begin more files: false once what it tells can
  /// no longer be told (the reader of a listing has gone). Called from
  /// several threads.
  virtual bool GoOn() noexcept { return true; }
  /// Told of each entry left out, a folder once for all that it holds.
  /// Called from several threads.
  virtual void Skipped(Skip /*why*/) noexcept {}
  /// Told of each PNG image that a conversion walk (ConvertFolder) decided
  /// on, in the order the walk found them, one at a time.
  virtual void Converted(std::string_view /*path*/,
                         const Conversion& /*conversion*/) noexcept {}

 protected:
  ~WalkCaller() = default;
};

/// Walks `folder`, depth first, each folder's entries in the order
/// Folder::Entries gives them, and rewrites each regular file it finds by
/// the rules for found files (RewriteFoundFile: never a binary file, never
/// one with nothing to replace). It skips, as no failure, hidden entries
/// (a name that begins with ".", or what Windows marks hidden or system),
/// symbolic links and other reparse points (never followed), anything that
/// is neither a file nor a folder, and a folder already on the way down
/// (reached again through a bind mount). Each file and folder runs in the
/// caller's guard, so a failure there does not stop the walk. Any depth is
/// walked, with few folders open: those far above the one it is in are
/// closed, and got back to through "..". Where that leads to another folder
/// (one below was moved meanwhile), the one left fails, and what it had left
/// is not walked, nor the folder in its place. Without a root of its own in
/// `rules`, `folder` is the site's root. Ends early, once a stop signal
/// waits (see SignalHold) or the caller says not to go on: the files begun
/// are finished and told, no other is begun. Ctrl-Z suspends it between
/// files, never while one is being written. A file with several names (hard
/// links) is rewritten by the first name that reaches it, and found done by
/// the others.
/// Which entries are taken is as `options` say (WalkChoice): .git, .hg and
/// .svn are never walked, and with ignore files on, what .ignore files in
/// the tree leave out is left out (an excluded folder is never entered),
/// each counted as skipped. With Rules::diff, each file found is shown as a
/// diff instead (DiffFoundFile), in the walk's order, by one thread.
/// Of what lies above `folder` nothing is known here: as outside a git work
/// tree (WalkFolder knows more).
/// Throws only where the walk cannot start: where which folder `folder` is
/// cannot be told, or no thread can be had.
void WalkOpenFolder(const std::shared_ptr<Folder>& folder, const Rules& rules,
                    const WalkOptions& options, WalkCaller& caller);

/// Opens the folder at path and walks it as above, and where it is in a git
/// work tree, leaves out what git ignores there too (WalkChoice::FindAbove).
/// Throws where it cannot be opened, or an ignore file above it cannot be
/// read.
void WalkFolder(const std::string& path, const Rules& rules,
                const WalkOptions& options, WalkCaller& caller);

/// Walks the folder at path as WalkFolder does, taking the same entries,
/// but converts each PNG image it finds (a file named *.png: ConvertImage)
/// instead of rewriting anything, on the walk's workers, each in the
/// caller's guard, and tells each decision through WalkCaller::Converted.
/// Every image begun is done when it returns.
void ConvertFolder(const std::string& path, const ConvertRules& rules,
                   const WalkOptions& options, WalkCaller& caller);

}  // namespace png2jpg
