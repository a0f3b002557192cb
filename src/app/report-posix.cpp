#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/gtk_box.h"
#include "app/report.h"

namespace png2jpg {
namespace {

// The box as text, sized to its widest line:
//   +------------------------------------+
//   | Even 100 lines of codes can bug    |
//   +------------------------------------+
//   |  /!\  Parameter or disk error! ... |
//   |               [ OK ]               |
//   +------------------------------------+
std::string DrawBox() {
  constexpr std::string_view kSign = "/!\\  ";
  constexpr std::string_view kButton = "[ OK ]";
  const std::size_t inner =
      std::max(kCaption.size(), kSign.size() + kPrompt.size()) + 2;
  std::string box;
  auto rule = [&] {
    box += '+';
    box.append(inner + 2, '-');
    box += "+\n";
  };
  auto row = [&](std::size_t indent, std::string_view first,
                 std::string_view second = {}) {
    box += "| ";
    box.append(indent, ' ');
    box += first;
    box += second;
    box.append(inner - indent - first.size() - second.size(), ' ');
    box += " |\n";
  };
  rule();
  row(1, kCaption);
  rule();
  row(0, "");
  row(1, kSign, kPrompt);
  row(0, "");
  row((inner - kButton.size()) / 2, kButton);
  rule();
  return box;
}

void WriteToStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // standard error is gone: there is nowhere left to report to
    }
  }
}

// OK is pressed with Enter. End of input or a read error also dismisses
// the box, so a closed terminal never leaves the program waiting.
void WaitForEnter() {
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n' || c == '\r') return;
  }
}

// Started from a file manager, nobody watches a terminal; a desktop user
// sees only a window.
bool OnDesktopWithoutTerminal() {
  const bool terminal = ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) ||
                        ::isatty(STDERR_FILENO);
  return !terminal && (std::getenv("DISPLAY") != nullptr ||
                       std::getenv("WAYLAND_DISPLAY") != nullptr);
}

}  // namespace

void ShowErrorReport() noexcept {
  if (OnDesktopWithoutTerminal() && ShowGtkWarningBox(kCaption, kPrompt)) {
    return;
  }
  try {
    WriteToStandardError(DrawBox());
  } catch (...) {
    // Out of memory for the drawing: the exit status still says it failed.
  }
  // Someone sits at the terminal only when both ends of it are ours.
  if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) WaitForEnter();
}

}  // namespace png2jpg
