#pragma once

#include <functional>
#include <string>
#include <vector>

namespace png2jpg {

inline constexpr int kExitRewritten = 0;
inline constexpr int kExitReported = 1;

/// The program's one run. Takes the target paths and rewrites each file in
/// place, in order; a failure on one does not stop the others. If anything
/// failed, reading the target paths included, the warning box is shown
/// once, after the last file. Returns the exit status: kExitRewritten, or
/// kExitReported after the box.
int Run(const std::function<std::vector<std::string>()>& target_paths);

}  // namespace png2jpg
