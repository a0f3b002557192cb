#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/command_line.h"
#include "app/options.h"
#include "app/run.h"
#include "os/error.h"
#include "os/limits.h"
#include "os/long_path-win32.h"
#include "os/standard_streams.h"
#include "os/utf16-win32.h"

namespace {

// Windows starts a program with at most 32,767 characters of command line,
// its NUL included. Wine, and some launchers, cut a longer line there and
// start the program anyway; what is left of a selection would read as
// another (the folder or the drive before the cut, or fewer files), so a
// line this long is taken as cut.
constexpr std::size_t kLongestCommandLine = 32766;

}  // namespace

// GetCommandLineW, not the command line handed in here: it is the whole
// line as the system holds it, so the program's name is cut off by
// ArgumentString, whose rules are this program's own and tested, rather than
// by the C runtime's start-up code.
int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                    PWSTR /*command_line*/, int /*show*/) {
  png2jpg::OpenStandardStreams();
  png2jpg::RaiseOpenFileLimit();
  return png2jpg::Run({}, [](png2jpg::Settings& settings) {
    const std::wstring_view command_line = GetCommandLineW();
    if (command_line.size() >= kLongestCommandLine) {
      png2jpg::ThrowFailure(
          std::make_error_code(std::errc::argument_list_too_long),
          "GetCommandLineW", {});
    }
    png2jpg::LeadingOptions leading;
    const std::wstring_view paths = png2jpg::TakeLeadingOptions(
        png2jpg::ArgumentString(command_line), leading);
    settings.rules.only_existing = leading.only_existing;
    if (leading.ignore_case) settings.rules.letter_case = png2jpg::Case::kAny;
    settings.root_path = png2jpg::Utf8FromUtf16(leading.root_path);
    settings.rules.base_url = png2jpg::Utf8FromUtf16(leading.base_url);
    settings.rules.text_only = leading.text_only;
    settings.walk.hidden = leading.hidden;
    settings.walk.ignore_files = !leading.no_ignore;
    settings.undo_log = png2jpg::Utf8FromUtf16(leading.undo_log);
    settings.undo = png2jpg::Utf8FromUtf16(leading.undo);
    settings.convert = leading.convert;
    // A value that is no number in range fails as a launch's own fault.
    const auto number = [](const std::wstring& text, const char* name,
                           std::uint64_t most) {
      const std::optional<std::uint64_t> value =
          png2jpg::NumberIn(png2jpg::Utf8FromUtf16(text), 1, most);
      if (!value) {
        png2jpg::ThrowFailure(
            std::make_error_code(std::errc::invalid_argument), name,
            png2jpg::Utf8FromUtf16(text));
      }
      return *value;
    };
    if (!leading.quality.empty()) {
      settings.convert_rules.quality =
          static_cast<int>(number(leading.quality, "--quality", 100));
    }
    if (!leading.max_pixels.empty()) {
      settings.convert_rules.max_pixels =
          number(leading.max_pixels, "--max-pixels", std::uint64_t{1} << 62);
    }
    // An undo takes no paths: the journal names its files.
    if (!settings.undo.empty()) return std::vector<png2jpg::Target>{};
    for (const std::wstring& glob : leading.globs) {
      settings.walk.globs.push_back(png2jpg::Utf8FromUtf16(glob));
    }
    const auto names_a_file = [](const std::wstring& path) {
      return png2jpg::NamesAFileOrFolder(path, [](const wchar_t* name) {
        return static_cast<std::uint32_t>(GetFileAttributesW(name));
      });
    };
    std::vector<png2jpg::Target> targets;
    // Each path stays wide until its own trap converts it, so a name that
    // has no UTF-8 form fails alone.
    for (std::wstring& path : png2jpg::TargetPaths(paths, names_a_file)) {
      targets.push_back(
          {[path = std::move(path)] { return png2jpg::Utf8FromUtf16(path); }});
    }
    return targets;
  });
}
