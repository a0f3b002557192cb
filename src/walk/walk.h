#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/dir.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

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
/// is not walked, nor the folder in its place. Without a
/// root of its own in `rules`, `folder` is the site's root. Ends early, after
/// the files being written, once a stop signal waits (see SignalHold).
/// Throws only where the walk cannot start: where which folder `folder` is
/// cannot be told, or no thread can be had.
void WalkOpenFolder(const std::shared_ptr<Folder>& folder, const Rules& rules,
                    WalkCaller& caller);

/// Opens the folder at path and walks it as above; throws where it cannot
/// be opened.
void WalkFolder(const std::string& path, const Rules& rules,
                WalkCaller& caller);

}  // namespace png2jpg
