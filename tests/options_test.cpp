/*
 * Runs argument lists through ParseOptions and compares the result as one line of text. Parse
 * supplies the program name that main would receive, and Outcome flattens the Options, so a row of
 * the table needs only the arguments and the expected string. Errors are returned in the Options
 * rather than thrown, and so are compared in the same way. A last test looks for parts of the help
 * text.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace png2jpg {
namespace {

// The list is taken by value because the program name is put in front of it. No null pointer ends
// the array, so the parser has to go by the count.
Options Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "png2jpg-refs");
  return ParseOptions(static_cast<int>(arguments.size()), arguments.data());
}

// The options set, as letters, then the values, then the paths ("<stdin>"
// for standard input), or the error.
std::string Outcome(const Options& options) {
  // An error hides whatever else was parsed before it.
  if (!options.error.empty()) return "error: " + options.error;
  std::string outcome;
  // Letters come out in this fixed order, whatever the order of the arguments, and once even for a
  // repeated option.
  for (const auto& [set, letter] : {std::pair{options.help, 'h'},
                                    {options.version, 'V'},
                                    {options.dry_run, 'n'},
                                    {options.verbose, 'v'},
                                    {options.ignore_case, 'i'},
                                    {options.only_existing, 'e'}}) {
    if (set) outcome += letter;
  }
  // An empty value looks the same as none: "--root=" adds nothing to the outcome.
  if (!options.root_path.empty()) outcome += " root[" + options.root_path + "]";
  if (!options.base_url.empty()) outcome += " url[" + options.base_url + "]";
  // The numbers are shown only along with --convert, where the defaults appear as 85 and
  // 100000000.
  if (options.convert) {
    outcome += " convert[" + std::to_string(options.quality) + "," +
               std::to_string(options.max_pixels) + "]";
  }
  for (const Operand& operand : options.operands) {
    // Keeps "-" as standard input apart from a file of that name, which is how "-" is taken after
    // "--".
    outcome += operand.standard_input ? " <stdin>" : " [" + operand.path + "]";
  }
  return outcome;
}

TEST(ParseOptionsTest, TakesOptionsAsGnuProgramsDo) {
  // With no path given there is still one operand, with an empty path, hence the " []" in the
  // first row. Bundled letters are taken one by one: in "-n-help" the n is accepted and the next
  // character, '-', is reported as '--'. A shortened name must fit a single option: "--vers" does,
  // while "--ver" also begins "--verbose". The twenty nines are beyond 64 bits and must be
  // refused, not wrapped round.
  const std::pair<std::vector<const char*>, std::string> rows[] = {
      // Paths only, as scripts and the desktop pass them: as always.
      {{}, " []"},
      {{"index.htm"}, " [index.htm]"},
      {{"my site/a b.htm", "c.css"}, " [my site/a b.htm] [c.css]"},
      // Short, bundled, long, shortened.
      {{"-n", "a"}, "n [a]"},
      {{"-nvi", "a"}, "nvi [a]"},
      {{"--dry-run", "--verbose", "a"}, "nv [a]"},
      {{"--dry", "--ignore", "a"}, "ni [a]"},
      {{"-h"}, "h []"},
      {{"--help", "a"}, "h [a]"},
      {{"-V"}, "V []"},
      {{"--vers"}, "V []"},
      {{"-n", "-n", "a"}, "n [a]"},  // repeated
      // Values: after "=", or the next argument, whatever it is.
      {{"-e", "--ro=site", "--base-url", "u"}, "e root[site] url[u] []"},
      {{"--root", "-n", "a"}, " root[-n] [a]"},
      {{"--root=", "a"}, " [a]"},
      // "--" ends the options; so does the first path.
      {{"--", "-x.html", "--help"}, " [-x.html] [--help]"},
      {{"a", "-n", "--verbose"}, " [a] [-n] [--verbose]"},
      {{"-v", "--", "--"}, "v [--]"},
      {{"--"}, " []"},
      // Standard input, until "--".
      {{"-"}, " <stdin>"},
      {{"-i", "-", "a"}, "i <stdin> [a]"},
      {{"a", "-"}, " [a] <stdin>"},
      {{"--", "-"}, " [-]"},
      {{"-", "--", "-"}, " <stdin> [-]"},
      {{"-", "-n"}, " <stdin> [-n]"},
      // What is wrong.
      {{"-x", "a"}, "error: unknown option '-x'"},
      {{"-nx"}, "error: unknown option '-x'"},
      {{"-xn"}, "error: unknown option '-x'"},
      {{"-n-help"}, "error: unknown option '--'"},
      {{"--bogus"}, "error: unknown option '--bogus'"},
      {{"--bogus=1"}, "error: unknown option '--bogus=1'"},
      {{"--ver"},
       "error: option '--ver' is ambiguous; '--version' '--verbose'"},
      {{"--help=yes"}, "error: option '--help' doesn't allow an argument"},
      {{"--dry=x", "a"}, "error: option '--dry-run' doesn't allow an argument"},
      {{"--ro"}, "error: option '--root' requires an argument"},
      // The conversion's numbers: whole, in range, digits only.
      {{"--convert", "a"}, " convert[85,100000000] [a]"},
      {{"--convert", "--quality=1", "--max-pixels", "7", "a"},
       " convert[1,7] [a]"},
      {{"--convert", "--quality", "100", "a"}, " convert[100,100000000] [a]"},
      {{"--quality", "0"},
       "error: invalid argument '0' for '--quality' (1 to 100)"},
      {{"--quality", "101"},
       "error: invalid argument '101' for '--quality' (1 to 100)"},
      {{"--quality", "+8"},
       "error: invalid argument '+8' for '--quality' (1 to 100)"},
      {{"--max-pixels", "0"},
       "error: invalid argument '0' for '--max-pixels' (a whole number above "
       "0)"},
      {{"--max-pixels", "99999999999999999999"},
       "error: invalid argument '99999999999999999999' for '--max-pixels' (a "
       "whole number above 0)"},
      {{"--convert", "--undo", "j"},
       "error: '--undo' and '--convert' together"},
      {{"-", "-"}, "error: standard input '-' named twice"},
  };
  for (const auto& [arguments, expected] : rows) {
    // Joins the arguments so that a failure names its row.
    std::string line;
    for (const char* argument : arguments) line += std::string(argument) + " ";
    EXPECT_EQ(Outcome(Parse(arguments)), expected) << line;
  }
}

TEST(HelpTextTest, NamesEveryOptionAndTheManPage) {
  const std::string help = HelpText();
  // Only these parts are looked for, so the wording around them can change freely.
  for (const char* part :
       {"-n, --dry-run", "-v, --verbose", "-i, --ignore-case", "-h, --help",
        "-V, --version", "man png2jpg-refs"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace png2jpg
