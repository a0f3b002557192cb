#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/report.h"
#include "convert/convert.h"
#include "rewrite/diff.h"
#include "rewrite/rewrite.h"
#include "walk/walk.h"

namespace png2jpg {

inline constexpr int kExitRewritten = 0;
inline constexpr int kExitReported = 1;

/// One target of a launch: a path, given (UTF-8) when `path` is called,
/// or standard input. Getting the path may throw, as a name that cannot be
/// converted does, and then only that target fails.
struct Target {
  std::function<std::string()> path;
  bool standard_input = false;
};

/// What the user asked for beyond the rewrite itself.
struct Settings {
  Rules rules;  // its root is the run's own (see root_path)
  /// The site's root for --only-existing (--root), or empty.
  std::string root_path;
  /// A line per file changed and per failure, and a summary (-n, -v).
  bool listing = false;
  /// Show each change as a unified diff on standard output, and change
  /// nothing (-d); the failures and the summary as with -n.
  bool diff = false;
  Color color = Color::kNever;
  /// Which entries a walk takes.
  WalkOptions walk;
  /// Where every change is journaled first (--undo-log), or empty; in a
  /// dry run, nothing is written.
  std::string undo_log;
  /// The journal whose run is undone instead of any target (--undo), or
  /// empty.
  std::string undo;
  /// Convert the PNG images among the targets first, then rewrite only the
  /// references whose .jpg exists (--convert); its quality and pixel limit.
  bool convert = false;
  ConvertRules convert_rules;
};

/// The program's one run. With --convert, first converts every PNG image
/// among the targets (ConvertFolder, ConvertImage: a named file whose name
/// ends with .png is an image, never rewritten), all before any reference
/// is judged, then goes on with --only-existing's rules; in a dry run, the
/// .jpg files it would have made count as existing.
/// Takes the targets and rewrites each file in
/// place, in order, walks each folder (WalkFolder), and filters standard
/// input to standard output, each in the trap: a failure on one does not
/// stop the others. If anything failed, reading the targets included, the
/// warning box is shown once, after the last; but where every failure was
/// a reader of standard output that had gone, nobody is there to see it.
/// Returns the exit status: kExitRewritten, or kExitReported.
/// `targets` may also set what the launch asks for (the Windows command
/// line's leading options); it runs in the trap. `report` shows the box,
/// told whether the failures were listed already.
int Run(const Settings& settings,
        const std::function<std::vector<Target>(Settings&)>& targets,
        const std::function<void(bool listed)>& report = ShowErrorReport);

}  // namespace png2jpg
