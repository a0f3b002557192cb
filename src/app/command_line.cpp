#include "app/command_line.h"

namespace png2jpg {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return joined;
}

std::wstring_view ArgumentString(std::wstring_view command_line) {
  // The program's name ends at its closing quote when it starts with one,
  // otherwise at the first blank, as Windows itself reads it.
  std::size_t end = 0;
  if (command_line.starts_with(L'"')) {
    end = command_line.find(L'"', 1);
    end = end == std::wstring_view::npos ? command_line.size() : end + 1;
  } else {
    end = command_line.find_first_of(L" \t");
    if (end == std::wstring_view::npos) end = command_line.size();
  }
  const std::size_t start = command_line.find_first_not_of(L" \t", end);
  return start == std::wstring_view::npos ? std::wstring_view{}
                                          : command_line.substr(start);
}

std::wstring_view UnwrapQuotedPath(std::wstring_view text) {
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') {
    const std::wstring_view inside = text.substr(1, text.size() - 2);
    if (inside.find(L'"') == std::wstring_view::npos) return inside;
  }
  return text;
}

}  // namespace png2jpg
