#include <windows.h>

#include "app/command_line.h"
#include "app/run.h"
#include "rewrite/utf16-win32.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                    PWSTR /*command_line*/, int /*show*/) {
  return png2jpg::Run([] {
    return png2jpg::Utf8FromUtf16(
        png2jpg::UnwrapQuotedPath(png2jpg::ArgumentString(GetCommandLineW())));
  });
}
