#pragma once

#include <string>

#include "app/tally.h"
#include "app/trap.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

/// Walks the folder at path, depth first, each folder's entries in byte
/// order of their names, and rewrites each regular file it finds by the
/// rules for found files (RewriteFoundFile: never a binary file, never one
/// with nothing to replace). It skips, as no failure, entries whose name
/// begins with "." or that Windows marks hidden or system, symbolic links
/// and other reparse points (never followed), anything that is neither a
/// file nor a folder, and a folder already on the way down (reached again
/// through a bind mount). Each file and folder runs in the trap, so a
/// failure there does not stop the walk; each file changed is told to
/// `tally`.
void WalkFolder(const std::string& path, const Rules& rules, Trap& trap,
                Tally& tally);

}  // namespace png2jpg
