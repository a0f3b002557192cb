#pragma once

#include <functional>
#include <string>
#include <vector>

namespace png2jpg {

inline constexpr int kExitRewritten = 0;
inline constexpr int kExitReported = 1;

/// One target of a launch: gives its path (UTF-8) when called. It may
/// throw, as a name that cannot be converted does, and then only that
/// target fails.
using Target = std::function<std::string()>;

/// The program's one run. Takes the targets and rewrites each file in
/// place, in order, and walks each folder (WalkFolder), each in the trap:
/// a failure on one does not stop the others. If anything failed, reading the
/// targets included, the warning box is shown once, after the last file.
/// Returns the exit status: kExitRewritten, or kExitReported after the box.
int Run(const std::function<std::vector<Target>()>& targets);

}  // namespace png2jpg
