#include <windows.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "rewrite/utf16-win32.h"

namespace {

bool NamesAFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// GetCommandLineW, not the command line handed in here: it is the whole
// line as the system holds it, so the program's name is cut off by
// ArgumentString, whose rules are this program's own and tested, rather than
// by the C runtime's start-up code.
int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                    PWSTR /*command_line*/, int /*show*/) {
  return png2jpg::Run([] {
    std::vector<std::string> paths;
    for (const std::wstring& path : png2jpg::TargetPaths(
             png2jpg::ArgumentString(GetCommandLineW()), NamesAFile)) {
      paths.push_back(png2jpg::Utf8FromUtf16(path));
    }
    return paths;
  });
}
