#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace png2jpg {

/// One path of a launch, or standard input: "-" as a path, but for one
/// that comes after "--", where it names a file called "-".
struct Operand {
  std::string path;
  bool standard_input = false;
  bool operator==(const Operand&) const = default;
};

/// A launch's options and paths, as GNU programs take them: options come
/// first; short ones may be bundled ("-nv"); a long one may be shortened
/// to any prefix that names one option only ("--dry"); "--" ends the
/// options, and so does the first path, after which every argument is a
/// path (even "-x"), except that "-" stays standard input until "--".
struct Options {
  bool help = false;               // -h, --help
  bool version = false;            // -V, --version
  bool dry_run = false;            // -n, --dry-run
  bool verbose = false;            // -v, --verbose
  bool ignore_case = false;        // -i, --ignore-case
  bool only_existing = false;      // -e, --only-existing
  std::string root_path;           // --root DIR
  std::string base_url;            // --base-url URL
  bool diff = false;               // -d, --diff
  std::string color = "auto";      // --color[=WHEN]: always, never or auto
  std::vector<std::string> globs;  // -g, --glob GLOB, in order
  bool hidden = false;             // --hidden
  bool no_ignore = false;          // --no-ignore
  bool text_only = false;          // --text-only
  std::string undo_log;            // --undo-log FILE
  std::string undo;                // --undo FILE, which takes no paths
  bool convert = false;            // --convert
  int quality = 85;                // --quality N, 1 to 100
  std::uint64_t max_pixels = 100'000'000;  // --max-pixels N
  /// The paths in order. Without any, the one empty path, which no file
  /// has, so that the run fails into the box; none with --undo.
  std::vector<Operand> operands;
  /// What is wrong with the command line ("unknown option '-x'"), or empty.
  std::string error;
};

/// The options of a launch given its arguments as a list, the program's
/// name first. It parses with the C library's getopt_long, whose state is
/// global: one call at a time.
Options ParseOptions(int argc, const char* const* argv);

/// The whole number `text` if it is one from `least` to `most`, in decimal
/// digits only; nothing otherwise (--quality, --max-pixels).
std::optional<std::uint64_t> NumberIn(std::string_view text,
                                      std::uint64_t least, std::uint64_t most);

/// The usage text of --help, and the line of --version.
std::string HelpText();
std::string VersionText();

}  // namespace png2jpg
