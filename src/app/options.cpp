#include "app/options.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace png2jpg {
namespace {

struct LongOption {
  std::string_view name;
  char letter;  // the short option, or for those without one, a stand-in
  bool takes_value = false;
};

constexpr LongOption kLongOptions[] = {
    {"help", 'h'},       {"version", 'V'},       {"dry-run", 'n'},
    {"verbose", 'v'},    {"ignore-case", 'i'},   {"only-existing", 'e'},
    {"root", 'R', true}, {"base-url", 'B', true}};

// Sets an option that takes a value.
void SetValue(Options& options, char letter, std::string value) {
  (letter == 'R' ? options.root_path : options.base_url) = std::move(value);
}

// Sets what the letter stands for; false for a letter of no option.
bool Set(Options& options, char letter) {
  switch (letter) {
    case 'h':
      options.help = true;
      return true;
    case 'V':
      options.version = true;
      return true;
    case 'n':
      options.dry_run = true;
      return true;
    case 'v':
      options.verbose = true;
      return true;
    case 'i':
      options.ignore_case = true;
      return true;
    case 'e':
      options.only_existing = true;
      return true;
    default:
      return false;
  }
}

// "--name" or "--name=value", name perhaps shortened, its value perhaps
// the next argument (`next`, null at the end; then `took_next`); returns
// false with options.error set where it names no option, or not one alone,
// or lacks its value.
bool TakeLong(Options& options, std::string_view argument, const char* next,
              bool& took_next) {
  const std::string_view given = argument.substr(2, argument.find('=') - 2);
  std::vector<LongOption> matches;
  for (const LongOption& option : kLongOptions) {
    if (option.name == given) {
      matches = {option};
      break;
    }
    if (option.name.starts_with(given)) matches.push_back(option);
  }
  if (matches.empty()) {
    options.error = "unknown option '" + std::string(argument) + "'";
    return false;
  }
  if (matches.size() > 1) {
    options.error = "option '--" + std::string(given) + "' is ambiguous;";
    for (const LongOption& option : matches) {
      options.error += " '--" + std::string(option.name) + "'";
    }
    return false;
  }
  const LongOption& option = matches[0];
  const std::size_t equals = argument.find('=');
  if (option.takes_value) {
    if (equals != std::string_view::npos) {
      SetValue(options, option.letter,
               std::string(argument.substr(equals + 1)));
      return true;
    }
    if (next == nullptr) {
      options.error =
          "option '--" + std::string(option.name) + "' requires an argument";
      return false;
    }
    SetValue(options, option.letter, next);
    took_next = true;
    return true;
  }
  if (equals != std::string_view::npos) {
    options.error =
        "option '--" + std::string(option.name) + "' doesn't allow an argument";
    return false;
  }
  return Set(options, option.letter);
}

bool TakeShort(Options& options, std::string_view argument) {
  for (const char letter : argument.substr(1)) {
    // Stand-ins of long options are no short options.
    if (letter == 'R' || letter == 'B' || !Set(options, letter)) {
      options.error = std::string("unknown option '-") + letter + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  bool taking_options = true;
  bool after_dashes = false;
  for (int i = 1; i < argc; ++i) {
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
      taking_options = false;
    } else if (!after_dashes && argument == "--") {
      taking_options = false;
      after_dashes = true;
    } else if (taking_options && argument.starts_with("--")) {
      bool took_next = false;
      if (!TakeLong(options, argument, i + 1 < argc ? argv[i + 1] : nullptr,
                    took_next)) {
        return options;
      }
      if (took_next) ++i;
    } else if (taking_options && argument.starts_with("-")) {
      if (!TakeShort(options, argument)) return options;
    } else {
      options.operands.push_back({std::string(argument)});
      taking_options = false;
    }
  }
  if (options.operands.empty()) options.operands.push_back({});
  return options;
}

std::string HelpText() {
  return "Usage: png2jpg-refs [OPTION]... PATH...\n"
         "Rewrite each file in place so that every .png in it reads .jpg.\n"
         "A folder is walked: its text files that need it are rewritten,\n"
         "never a binary file, an entry whose name begins with '.', or a\n"
         "symbolic link. With PATH -, read standard input and write the\n"
         "result to standard output.\n"
         "\n"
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
         "  -h, --help         show this help and end\n"
         "  -V, --version      show the version and end\n"
         "  --                 every argument after it is a path\n"
         "\n"
         "With -n or -v, each failure is named on standard error.\n"
         "Exit status: 0 when everything was done; 1 when anything failed,\n"
         "after one warning box.\n"
         "Full documentation: man png2jpg-refs\n";
}

std::string VersionText() {
  // PNG2JPG_REFS_VERSION is the project's version, from the build.
  return "png2jpg-refs " PNG2JPG_REFS_VERSION "\n";
}

}  // namespace png2jpg
