#pragma once

namespace png2jpg {

/// Shows a modal GTK 3 warning dialog with caption as its title, prompt as
/// its text, the warning icon and one OK button, and returns true once the
/// user has dismissed it. GTK is loaded only here, at run time, so the
/// program needs no GUI library unless it shows this box. Returns false,
/// having shown nothing, when GTK cannot be loaded or cannot open a display.
bool ShowGtkWarningBox(const char* caption, const char* prompt) noexcept;

}  // namespace png2jpg
