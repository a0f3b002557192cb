#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "os/terminal.h"

namespace png2jpg {

std::size_t TerminalColumns() noexcept {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool AnyTerminal() noexcept {
  return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) ||
         ::isatty(STDERR_FILENO);
}

bool OutputToTerminal() noexcept { return ::isatty(STDOUT_FILENO) != 0; }

bool SomeoneAtTerminal() noexcept {
  return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO) &&
         ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void WriteToStandardError(std::string_view text) noexcept {
  // A job in the background may still draw on its terminal.
  ::signal(SIGTTOU, SIG_IGN);
  // A write to a pipe whose reader has gone then fails (and is given up),
  // rather than ending the program before it can exit with its status.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // standard error is gone: there is nowhere left to write to
    }
  }
}

void WaitForEnter() noexcept {
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n' || c == '\r') return;
  }
}

}  // namespace png2jpg
