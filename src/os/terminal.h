#pragma once

#include <cstddef>
#include <string_view>

namespace png2jpg {

// The terminal that the program may have been started from, where the
// error report draws its box as text. None of these fails: they are part of
// reporting a failure. Only POSIX systems have them: the Windows program
// has no console, and shows a window.

/// How wide the terminal on standard error is; 0 when it is no terminal or
/// does not say.
std::size_t TerminalColumns() noexcept;

/// Whether standard input, output or error is a terminal.
bool AnyTerminal() noexcept;

/// Whether standard output is a terminal (where a diff gets its colors).
bool OutputToTerminal() noexcept;

/// Whether someone sits at the terminal to answer: both standard input and
/// standard error are the terminal, and this is its foreground job (a
/// background job that read it would be stopped).
bool SomeoneAtTerminal() noexcept;

/// Writes text whole to standard error, as far as it goes: from a job in
/// the background too, even where the terminal would stop it for that
/// (stty tostop), and to a pipe whose reader has gone without being ended
/// by SIGPIPE. Gives up where standard error is gone.
void WriteToStandardError(std::string_view text) noexcept;

/// Waits until Enter is pressed on standard input. End of input or a read
/// error ends the wait too, so a closed terminal never leaves the program
/// waiting.
void WaitForEnter() noexcept;

}  // namespace png2jpg
