#pragma once

#include <string>
#include <string_view>

namespace png2jpg {

/// The argument string of a launch given its arguments as a list: the
/// arguments after the program's name, joined by single blanks and otherwise
/// untouched. Empty when there are none.
std::string JoinArguments(int argc, const char* const* argv);

/// The argument string of a launch given one command line, as Windows does:
/// the text after the program's own name (which may be quoted) and after
/// the blanks that follow it, otherwise untouched.
std::wstring_view ArgumentString(std::wstring_view command_line);

/// Explorer, "Send To" and "Open with" hand over a path with blanks wrapped
/// in double quotes, and a Windows file name can never hold a quote. So when
/// text is one pair of double quotes around text that holds no other quote,
/// this returns the text inside; any other text comes back as it is.
std::wstring_view UnwrapQuotedPath(std::wstring_view text);

}  // namespace png2jpg
