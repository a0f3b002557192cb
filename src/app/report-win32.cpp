#include <windows.h>

#include "app/report.h"
#include "os/utf16-win32.h"

namespace png2jpg {

// No console: the box is a window, whatever was listed.
void ShowErrorReport(bool /*listed*/) noexcept {
  try {
    // Style 48: the warning icon and a single OK button; no owner window,
    // so the box stands on its own in the taskbar.
    MessageBoxW(nullptr, Utf16FromUtf8(kPrompt).c_str(),
                Utf16FromUtf8(kCaption).c_str(), MB_OK | MB_ICONWARNING);
  } catch (...) {
    // Out of memory for the texts: the exit status still says it failed.
  }
}

}  // namespace png2jpg
