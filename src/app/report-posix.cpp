#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk_box.h"
#include "app/report.h"
#include "app/run.h"
#include "os/terminal.h"

namespace png2jpg {
namespace {

constexpr std::string_view kSign = "/!\\  ";
constexpr std::string_view kButton = "[ OK ]";

// The words of text, greedily filled into lines of at most width columns;
// a word longer than that gets a line of its own.
std::vector<std::string_view> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Take more words while they fit.
    for (std::size_t next = end; next < text.size();) {
      std::size_t after = text.find(' ', next + 1);
      if (after == std::string_view::npos) after = text.size();
      if (after - start > width) break;
      end = next = after;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t LongestWord(std::string_view text) {
  std::size_t longest = 0;
  for (const std::string_view word : Wrap(text, 0)) {
    longest = std::max(longest, word.size());
  }
  return longest;
}

// The box as text, sized to its widest line, or narrower, down to what
// holds the caption, the longest word of the prompt and the button, when
// `columns` (0: any width) asks for that:
//   +------------------------------------+
//   | Even 100 lines of codes can bug    |
//   +------------------------------------+
//   |  /!\  Parameter or disk error! ... |
//   |               [ OK ]               |
//   +------------------------------------+
std::string DrawBox(std::size_t columns) {
  const std::string_view caption = kCaption;
  const std::string_view prompt = kPrompt;
  const std::size_t widest =
      std::max(caption.size(), kSign.size() + prompt.size()) + 2;
  const std::size_t least =
      std::max({caption.size(), kSign.size() + LongestWord(prompt),
                kButton.size()}) +
      2;
  // A row is "| " + inner + " |".
  const std::size_t inner =
      columns == 0 ? widest
                   : std::clamp(columns > 4 ? columns - 4 : 0, least, widest);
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
  row(1, caption);
  rule();
  row(0, "");
  const std::vector<std::string_view> lines =
      Wrap(prompt, inner - 2 - kSign.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    row(1 + (i == 0 ? 0 : kSign.size()), i == 0 ? kSign : "", lines[i]);
  }
  row(0, "");
  row((inner - kButton.size()) / 2, kButton);
  rule();
  return box;
}

// Started from a file manager, nobody watches a terminal; a desktop user
// sees only a window.
bool OnDesktopWithoutTerminal() {
  return !AnyTerminal() && (std::getenv("DISPLAY") != nullptr ||
                            std::getenv("WAYLAND_DISPLAY") != nullptr);
}

// With too little memory left to raise an exception at all (under a tight
// `ulimit -v`), the C++ runtime ends the program by std::terminate instead
// of reaching the trap. That end is a failure like any other: the box, as
// far as memory allows, and the status that says so. Entered again from
// inside (the box itself out of memory), it only exits.
[[noreturn]] void ReportAndExit() noexcept {
  static bool entered = false;
  if (!entered) {
    entered = true;
    ShowErrorReport();
  }
  std::_Exit(kExitReported);
}

[[maybe_unused]] const std::terminate_handler kInstalled =
    std::set_terminate(ReportAndExit);

}  // namespace

void ShowErrorReport(bool listed) noexcept {
  if (OnDesktopWithoutTerminal() && ShowGtkWarningBox(kCaption, kPrompt)) {
    return;
  }
  try {
    WriteToStandardError(DrawBox(TerminalColumns()));
  } catch (...) {
    // Out of memory for the drawing: the exit status still says it failed.
  }
  // OK is pressed with Enter, where someone can press it and has not read
  // the failures above it already.
  if (!listed && SomeoneAtTerminal()) WaitForEnter();
}

}  // namespace png2jpg
