#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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
  const std::string_view sign = "/!\\  ";
  const std::string_view button = "[ OK ]";
  const std::size_t inner =
      std::max(kCaption.size(), sign.size() + kPrompt.size()) + 2;
  const std::string rule = "+" + std::string(inner + 2, '-') + "+\n";
  auto row = [inner](std::string_view left, std::string_view text) {
    std::string line = "| ";
    line += left;
    line += text;
    line.append(inner - left.size() - text.size(), ' ');
    return line + " |\n";
  };
  const std::string button_indent((inner - button.size()) / 2, ' ');
  return rule + row(" ", kCaption) + rule + row("", "") +
         row(" ", std::string(sign) + std::string(kPrompt)) + row("", "") +
         row(button_indent, button) + rule;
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

}  // namespace

void ShowErrorReport() noexcept {
  try {
    WriteToStandardError(DrawBox());
  } catch (...) {
    // Out of memory for the drawing: the exit status still says it failed.
  }
  // Someone sits at the terminal only when both ends of it are ours.
  if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) WaitForEnter();
}

}  // namespace png2jpg
