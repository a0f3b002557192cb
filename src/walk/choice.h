#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/dir.h"
#include "walk/ignore.h"
#include "walk/walk.h"

namespace png2jpg {

/// Which entries of each folder a walk takes, as WalkOptions say: hidden
/// ones, .git, .hg and .svn (never), links and special files, what the -g
/// globs and the ignore files leave out. For a walk on one thread, which
/// tells it each folder it enters and leaves, in step with its way down.
class WalkChoice {
 public:
  explicit WalkChoice(const WalkOptions& options);

  /// Before the walk of the folder at `path`: where it is in a git work
  /// tree, reads what git reads above it (the global excludes file, the
  /// repository's info/exclude, and the .gitignore and .ignore files of
  /// each folder from the work tree's top down to the one above it), and
  /// reads .gitignore files in the walk too. Without it, as outside a work
  /// tree: only .ignore files, from the folder walked down. Throws where an
  /// ignore file that is there cannot be read.
  void FindAbove(const std::string& path);

  /// The ignore files of a folder, read: .gitignore, then .ignore.
  struct FolderRules {
    IgnoreRules git;
    IgnoreRules own;
  };

  /// Reads the ignore files among `entries`, those of `folder`; a link in
  /// an ignore file's place is not followed. Throws where one cannot be
  /// read, and then nothing has changed.
  FolderRules Read(Folder& folder, const std::vector<Entry>& entries) const;

  /// The walk goes on in the folder `name` of the one it is in (the first
  /// time: the folder walked, whatever its name), whose ignore files are
  /// `rules`.
  void Enter(const std::string& name, FolderRules rules);

  /// The walk goes back up to the folder the last Enter came from.
  void Leave();

  /// Why the walk leaves `entry` of the folder it is in out, or nothing
  /// where it takes it.
  std::optional<Skip> Judge(const Entry& entry);

 private:
  const WalkOptions& options_;
  GlobSet globs_;
  IgnoreStack ignored_;
  bool in_git_ = false;
  // The name of the folder walked in the one above it, where FindAbove
  // entered the folders from the work tree's top down to that one.
  std::string first_name_;
  // The path below the folder walked of the one the walk is in, with a '/'
  // after, for the globs; and that path with the name asked about.
  std::string below_;
  std::string asked_;
  std::vector<std::size_t> below_sizes_;  // one per Enter
};

}  // namespace png2jpg
