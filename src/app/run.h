#pragma once

#include <functional>
#include <string>

namespace png2jpg {

inline constexpr int kExitRewritten = 0;
inline constexpr int kExitReported = 1;

/// The program's one run. Takes the argument string, whole, as the target
/// path and rewrites that file in place. Any failure from the first step on,
/// reading the argument string included, ends the run in the warning box.
/// Returns the exit status: kExitRewritten, or kExitReported after the box.
int Run(const std::function<std::string()>& argument_string);

}  // namespace png2jpg
