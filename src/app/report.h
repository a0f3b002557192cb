#pragma once

namespace png2jpg {

/// The error report's fixed texts: the same for every failure.
extern const char kCaption[];
extern const char kPrompt[];

/// Shows the warning box (kCaption, a warning sign, kPrompt, one OK button)
/// and returns once the user has dismissed it, or at once where nobody can.
/// `listed`: each failure was named on standard error already (-n, -v),
/// so a box drawn in the terminal there does not wait for Enter.
/// Never fails: it is what every failure ends in.
void ShowErrorReport(bool listed = false) noexcept;

}  // namespace png2jpg
