#pragma once

#include <string>

namespace png2jpg {

/// The argument string of a launch given its arguments as a list: the
/// arguments after the program's name, joined by single blanks and otherwise
/// untouched. Empty when there are none.
std::string JoinArguments(int argc, const char* const* argv);

}  // namespace png2jpg
