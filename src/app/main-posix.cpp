/*
 * Turns a POSIX command line into a Settings value and a list of targets, then hands both to Run,
 * whose result is the exit status. A parse error is printed and still goes through Run, so it ends
 * in the same report as a failed rewrite. Help and version texts are printed without reaching Run.
 */
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/run.h"
#include "os/limits.h"
#include "os/standard_streams.h"
#include "os/terminal.h"

namespace {

int Print(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  // Buffered text may meet a full disk or closed pipe only at the flush, so its result decides the
  // status.
  return std::fflush(stream) == 0 ? status : png2jpg::kExitReported;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else is opened.
  png2jpg::OpenStandardStreams();
  png2jpg::RaiseOpenFileLimit();
  const png2jpg::Options options = png2jpg::ParseOptions(argc, argv);
  if (!options.error.empty()) {
    // A parameter error: named, then the box as for any failure.
    std::fputs(
        ("png2jpg-refs: " + options.error + "\nTry 'png2jpg-refs --help'.\n")
            .c_str(),
        stderr);
    // Run calls this inside its trap: the throw is recorded as a failure and the target list stays
    // empty, so nothing is rewritten.
    return png2jpg::Run({}, [](png2jpg::Settings&) {
      throw std::invalid_argument("bad command line");
      // Never reached, but it gives the lambda the return type Run expects.
      return std::vector<png2jpg::Target>{};
    });
  }
  if (options.help) return Print(stdout, png2jpg::HelpText(), 0);
  if (options.version) return Print(stdout, png2jpg::VersionText(), 0);
  png2jpg::Settings settings;
  settings.rules.dry_run = options.dry_run;
  if (options.ignore_case) settings.rules.letter_case = png2jpg::Case::kAny;
  settings.rules.only_existing = options.only_existing;
  settings.rules.base_url = options.base_url;
  settings.root_path = options.root_path;
  settings.listing = options.dry_run || options.verbose;
  settings.rules.list_left = settings.listing;
  settings.rules.text_only = options.text_only;
  settings.diff = options.diff;
  settings.undo_log = options.undo_log;
  settings.undo = options.undo;
  settings.convert = options.convert;
  // Run makes a diff a dry run in settings.rules only; without diff here, --diff --convert would
  // write JPEGs.
  settings.convert_rules.dry_run = options.dry_run || options.diff;
  settings.convert_rules.quality = options.quality;
  settings.convert_rules.max_pixels = options.max_pixels;
  // Colors where asked, or by default on a terminal unless NO_COLOR says
  // otherwise (any value but the empty one, as no-color.org has it).
  const char* no_color = std::getenv("NO_COLOR");
  const bool colors = options.color == "always" ||
                      (options.color == "auto" && png2jpg::OutputToTerminal() &&
                       (no_color == nullptr || *no_color == '\0'));
  settings.color = colors ? png2jpg::Color::kAlways : png2jpg::Color::kNever;
  settings.walk.globs = options.globs;
  settings.walk.hidden = options.hidden;
  settings.walk.ignore_files = !options.no_ignore;
  return png2jpg::Run(settings, [&](png2jpg::Settings&) {
    std::vector<png2jpg::Target> targets;
    for (const png2jpg::Operand& operand : options.operands) {
      // Run asks for the path later, in the target's own trap, so the closure keeps its own copy.
      targets.push_back(
          {[path = operand.path] { return path; }, operand.standard_input});
    }
    return targets;
  });
}
