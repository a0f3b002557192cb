#include "app/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace png2jpg {
namespace {

// What getopt_long returns for the options without a short letter:
// values above every char, so that none is taken for a letter.
enum LongOnly : int {
  kRoot = 256,
  kBaseUrl,
  kColor,
  kHidden,
  kNoIgnore,
  kTextOnly,
  kUndoLog,
  kUndo,
  kConvert,
  kQuality,
  kMaxPixels
};

// "+": the options end at the first path, and getopt_long leaves the
// arguments in their order.
constexpr char kShortOptions[] = "+hVnviedg:";

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"only-existing", no_argument, nullptr, 'e'},
    {"root", required_argument, nullptr, kRoot},
    {"base-url", required_argument, nullptr, kBaseUrl},
    {"diff", no_argument, nullptr, 'd'},
    {"color", optional_argument, nullptr, kColor},
    {"glob", required_argument, nullptr, 'g'},
    {"hidden", no_argument, nullptr, kHidden},
    {"no-ignore", no_argument, nullptr, kNoIgnore},
    {"text-only", no_argument, nullptr, kTextOnly},
    {"undo-log", required_argument, nullptr, kUndoLog},
    {"undo", required_argument, nullptr, kUndo},
    {"convert", no_argument, nullptr, kConvert},
    {"quality", required_argument, nullptr, kQuality},
    {"max-pixels", required_argument, nullptr, kMaxPixels},
    {nullptr, 0, nullptr, 0}};

// What is wrong with "--name" or "--name=value", which getopt_long
// refused. The kind is found again from the table, not from getopt_long's
// answer, on which the C libraries do not agree: with a ':' that asks for
// a missing value to be told apart, a value given to an option that takes
// none is '?' to glibc but ':' to mingw-w64.
std::string LongOptionError(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  const std::string_view given = argument.substr(2, equals - 2);
  std::vector<const option*> matches;
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry) {
    const std::string_view name = entry->name;
    if (name == given) {
      matches = {entry};
      break;
    }
    if (name.starts_with(given)) matches.push_back(entry);
  }
  if (matches.empty()) return "unknown option '" + std::string(argument) + "'";
  if (matches.size() > 1) {
    std::string error = "option '--" + std::string(given) + "' is ambiguous;";
    for (const option* match : matches) {
      error += " '--" + std::string(match->name) + "'";
    }
    return error;
  }
  const std::string named = "option '--" + std::string(matches[0]->name) + "'";
  return named + (matches[0]->has_arg == required_argument
                      ? " requires an argument"
                      : " doesn't allow an argument");
}

// Whether `argument` is a bundle of short options ("-nv") with a '-' before
// any other letter that is no option. mingw-w64's getopt_long reads what
// follows such a '-' as a long option ("-n-help" as "-n --help"); glibc's
// takes the '-' for an unknown letter, as it is here.
bool DashInBundle(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') {
    return false;
  }
  // The letters are those of kShortOptions, past its "+" (and the ':' of
  // one that takes a value).
  const std::size_t unknown = argument.find_first_not_of(kShortOptions + 1, 1);
  if (unknown != std::string_view::npos && argument[unknown - 1] == 'g') {
    return false;  // the rest is the glob
  }
  return unknown != std::string_view::npos && argument[unknown] == '-';
}

}  // namespace

std::optional<std::uint64_t> NumberIn(std::string_view text,
                                      std::uint64_t least, std::uint64_t most) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char digit : text) {
    number = number * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (number < least || number > most) return std::nullopt;
  return number;
}

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  // getopt_long takes the pointers as char* const*, and past the last
  // argument reads the null that ends them, which a caller's list may
  // lack. With "+" it changes neither the pointers nor the strings.
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(const_cast<char*>(argv[i]));
  }
  arguments.push_back(nullptr);
  opterr = 0;  // the errors are reported in our own words, by the caller
  optind = 0;  // 0, not 1: the whole state is reset, as for a new program
  bool after_dashes = false;
  for (;;) {
    // The argument that getopt_long reads now: optind stays on a bundle
    // ("-nv") until its last letter is taken.
    const int at = std::max(optind, 1);
    if (at < argc && DashInBundle(argv[at])) {
      options.error = "unknown option '--'";
      return options;
    }
    const int letter = getopt_long(argc, arguments.data(), kShortOptions,
                                   kLongOptions, nullptr);
    if (letter == -1) {
      // It stops on the first path, or just past a "--".
      after_dashes = optind > at;
      break;
    }
    switch (letter) {
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      case 'n':
        options.dry_run = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'i':
        options.ignore_case = true;
        break;
      case 'e':
        options.only_existing = true;
        break;
      case kRoot:
        options.root_path = optarg;
        break;
      case kBaseUrl:
        options.base_url = optarg;
        break;
      case 'd':
        options.diff = true;
        break;
      case kColor: {
        const std::string_view when = optarg == nullptr ? "always" : optarg;
        if (when != "always" && when != "never" && when != "auto") {
          options.error = "invalid argument '" + std::string(when) +
                          "' for '--color' (always, never or auto)";
          return options;
        }
        options.color = std::string(when);
        break;
      }
      case 'g':
        options.globs.emplace_back(optarg);
        break;
      case kHidden:
        options.hidden = true;
        break;
      case kNoIgnore:
        options.no_ignore = true;
        break;
      case kTextOnly:
        options.text_only = true;
        break;
      case kUndoLog:
        options.undo_log = optarg;
        break;
      case kUndo:
        options.undo = optarg;
        break;
      case kConvert:
        options.convert = true;
        break;
      case kQuality: {
        const std::optional<std::uint64_t> quality = NumberIn(optarg, 1, 100);
        if (!quality) {
          options.error = "invalid argument '" + std::string(optarg) +
                          "' for '--quality' (1 to 100)";
          return options;
        }
        options.quality = static_cast<int>(*quality);
        break;
      }
      case kMaxPixels: {
        const std::optional<std::uint64_t> most =
            NumberIn(optarg, 1, UINT64_C(1) << 62);
        if (!most) {
          options.error = "invalid argument '" + std::string(optarg) +
                          "' for '--max-pixels' (a whole number above 0)";
          return options;
        }
        options.max_pixels = *most;
        break;
      }
      default:
        if (std::string_view(argv[at]).starts_with("--")) {
          options.error = LongOptionError(argv[at]);
        } else {
          options.error = "unknown option '-";
          options.error += static_cast<char>(optopt);
          options.error += "'";
        }
        return options;
    }
  }
  // The paths: every argument from here on, but for "-" and one "--".
  for (int i = optind; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!after_dashes && argument == "-") {
      const bool twice = std::any_of(
          options.operands.begin(), options.operands.end(),
          [](const Operand& operand) { return operand.standard_input; });
      if (twice) {
        options.error = "standard input '-' named twice";
        return options;
      }
      options.operands.push_back({"-", true});
    } else if (!after_dashes && argument == "--") {
      after_dashes = true;
    } else {
      options.operands.push_back({std::string(argument)});
    }
  }
  if (!options.undo.empty() && options.convert) {
    options.error = "'--undo' and '--convert' together";
    return options;
  }
  if (!options.undo.empty()) {
    // What is undone is what the journal names, and nothing else.
    if (!options.operands.empty()) {
      options.error = "'--undo' takes no PATH";
    } else if (!options.undo_log.empty()) {
      options.error = "'--undo' and '--undo-log' together";
    }
    return options;
  }
  if (options.operands.empty()) options.operands.push_back({});
  return options;
}

std::string HelpText() {
  return "Usage: png2jpg-refs [OPTION]... PATH...\n"
         "  or:  png2jpg-refs [-n|-v] --undo FILE\n"
         "Rewrite each file in place so that every .png in it reads .jpg.\n"
         "A folder is walked: its text files that need it are rewritten,\n"
         "never a binary file, an entry whose name begins with '.', what\n"
         "an ignore file (.gitignore, .ignore) leaves out, or a symbolic\n"
         "link. With PATH -, read standard input and write the result to\n"
         "standard output.\n"
         "\n"
         "  -d, --diff         change nothing; show every change as a\n"
         "                     unified diff, for review or patch -p1\n"
         "  --color[=WHEN]     color the diff: always, never, or auto (the\n"
         "                     default: on a terminal, unless NO_COLOR)\n"
         "  -n, --dry-run      change nothing; list the files that would\n"
         "                     change, with their number of references\n"
         "  -v, --verbose      list each file rewritten, then a summary\n"
         "  -i, --ignore-case  also .PNG, .Png and the like, each letter's\n"
         "                     case kept (.PNG becomes .JPG)\n"
         "  -e, --only-existing  change a reference only where its .jpg\n"
         "                     exists; with -n or -v, list those left\n"
         "  --root DIR         the site's root, for names that begin with /\n"
         "                     (a folder walked is its own root otherwise)\n"
         "  --base-url URL     this site's own address: names that begin\n"
         "                     with it are found from the root\n"
         "  -g, --glob GLOB    walk only files that match GLOB (gitignore\n"
         "                     syntax; repeatable; !GLOB leaves them out)\n"
         "  --hidden           walk entries whose name begins with '.' too\n"
         "                     (never .git, .hg or .svn)\n"
         "  --no-ignore        walk what ignore files leave out too\n"
         "  --text-only        leave a named file that holds a NUL byte,\n"
         "                     as a walk leaves a binary file\n"
         "  --undo-log FILE    journal every change in FILE (new or empty)\n"
         "                     before it is made, for --undo\n"
         "  --undo FILE        put back what the run that wrote the journal\n"
         "                     FILE changed; with -n, only tell\n"
         "  --convert          first write NAME.jpg beside each PNG image\n"
         "                     worth it (opaque, not animated, 10 % smaller\n"
         "                     as JPEG), then change only the references\n"
         "                     whose .jpg exists, as with -e; with -n or -v,\n"
         "                     list each image's decision\n"
         "  --quality N        the JPEG quality of --convert (1-100; 85)\n"
         "  --max-pixels N     keep, undecoded, a PNG of more pixels\n"
         "                     (100000000)\n"
         "  -h, --help         show this help and end\n"
         "  -V, --version      show the version and end\n"
         "  --                 every argument after it is a path\n"
         "\n"
         "With -n, -v or -d, each failure is named on standard error.\n"
         "Exit status: 0 when everything was done; 1 when anything failed,\n"
         "after one warning box.\n"
         "Full documentation: man png2jpg-refs\n";
}

std::string VersionText() {
  // PNG2JPG_REFS_VERSION is the project's version, from the build.
  return "png2jpg-refs " PNG2JPG_REFS_VERSION "\n";
}

}  // namespace png2jpg
