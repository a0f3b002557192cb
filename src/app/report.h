#pragma once

namespace png2jpg {

/// The error report's fixed texts: the same for every failure.
extern const char kCaption[];
extern const char kPrompt[];

/// Shows the warning box (kCaption, a warning sign, kPrompt, one OK button)
/// and returns once the user has dismissed it, or at once where nobody can.
/// Never fails: it is what every failure ends in.
void ShowErrorReport() noexcept;

}  // namespace png2jpg
