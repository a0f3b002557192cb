/*
 * Checks, by tables of input and expected output, how a raw Windows command line becomes paths and
 * options. The text stays one wide string for as long as it can, because a path with blanks may
 * arrive without quotes and splitting too early would break it. So cutting off the program's name
 * and taking the leading options both give back the rest of the text as it was typed, quotes
 * included, and the choice between one path and several is tested on such text. The tests share no
 * state, and the disk is replaced by a set of names.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace png2jpg {
namespace {

using Words = std::vector<std::wstring>;

// Quotes group characters but do not end a word, so C:\my" "site\a.htm is one word. Three
// backslashes before a quote leave one backslash and a plain quote; that quote opens nothing, so
// the next blank still splits.
TEST(SplitWordsTest, FollowsTheWindowsRulesForCommandLines) {
  const std::pair<std::wstring_view, Words> rows[] = {
      {L"", {}},
      {L"  \t ", {}},
      {L"C:\\site\\a.htm", {L"C:\\site\\a.htm"}},
      {L"C:\\site\\a.htm C:\\site\\b.htm",
       {L"C:\\site\\a.htm", L"C:\\site\\b.htm"}},
      {L"\"C:\\my site\\a.htm\" \"C:\\my site\\b.htm\"",
       {L"C:\\my site\\a.htm", L"C:\\my site\\b.htm"}},
      {L"a.htm\t\"b c.htm\"  d.htm ", {L"a.htm", L"b c.htm", L"d.htm"}},
      {L"\"C:\\a b.htm\" ", {L"C:\\a b.htm"}},  // a blank after the quote
      {L"C:\\my\" \"site\\a.htm", {L"C:\\my site\\a.htm"}},
      {L"\"\" a", {L"", L"a"}},  // empty quotes: an empty word
      {L"\"unclosed a b", {L"unclosed a b"}},
      {L"\"a\"\"b\"", {L"a\"b"}},              // two quotes inside: one
      {L"a\\\\\"b c\"", {L"a\\b c"}},          // 2n backslashes: n, quote acts
      {L"a\\\\\\\"b c", {L"a\\\"b", L"c"}},    // 2n+1: n and a quote
      {L"C:\\dir\\ x", {L"C:\\dir\\", L"x"}},  // no quote after: kept
  };
  for (const auto& [text, expected] : rows) {
    // The length of the text is printed to tell which row failed.
    EXPECT_EQ(SplitWords(text), expected) << std::wstring(text).size();
  }
}

TEST(TargetPathsTest, OnePathOrSeveral) {
  // The names are picked to make the cases ambiguous. "C:\a.htm C:\b.htm" is itself a file, as are
  // both of its words, so that row shows that the whole string wins. "C:\my" is a file so that
  // C:\my site\missing.htm has a first word that exists and a second that does not; one existing
  // word must not be enough to split.
  const std::set<std::wstring> files = {L"C:\\my site\\index.htm", L"C:\\a.htm",
                                        L"C:\\b.htm", L"C:\\a.htm C:\\b.htm",
                                        L"C:\\my"};
  // Matches the exact spelling, so a path still inside its quotes names no file here.
  const auto names_a_file = [&](const std::wstring& path) {
    return files.count(path) == 1;
  };
  const std::pair<std::wstring_view, Words> rows[] = {
      // The whole string first, quoted or not.
      {L"C:\\my site\\index.htm", {L"C:\\my site\\index.htm"}},
      {L"\"C:\\my site\\index.htm\"", {L"C:\\my site\\index.htm"}},
      {L"C:\\a.htm C:\\b.htm", {L"C:\\a.htm C:\\b.htm"}},
      // One word.
      {L"\"C:\\my site\\index.htm\" ", {L"C:\\my site\\index.htm"}},
      {L"C:\\missing.htm", {L"C:\\missing.htm"}},
      // Several words, all of them files.
      {L"\"C:\\a.htm\" \"C:\\b.htm\" C:\\a.htm",
       {L"C:\\a.htm", L"C:\\b.htm", L"C:\\a.htm"}},
      // One word that is no file: the whole string stays one path.
      {L"C:\\a.htm C:\\missing.htm", {L"C:\\a.htm C:\\missing.htm"}},
      {L"C:\\my site\\missing.htm", {L"C:\\my site\\missing.htm"}},
      {L"\"C:\\a.htm\" \"\"", {L"\"C:\\a.htm\" \"\""}},
      {L"", {L""}},
  };
  for (const auto& [text, expected] : rows) {
    // There is at least one path in each result, even for empty text, which gives one empty path.
    // When the string stays whole because a word is no file, its quotes stay too, as in the row
    // whose second word is an empty pair of quotes.
    EXPECT_EQ(TargetPaths(text, names_a_file), expected)
        << std::wstring(text).size();
  }
}

TEST(ArgumentStringTest, CutsOffTheProgramsName) {
  // What follows the name is returned untouched but for the blanks before it: trailing blanks and
  // quotes remain. In "C:\a""b"\p.exe the quotes open, close, open and close again, so the tab
  // after .exe is outside them and ends the name. With an unclosed quote no blank is outside, and
  // nothing is left.
  const std::pair<std::wstring_view, std::wstring_view> rows[] = {
      {L"png2jpg-refs.exe", L""},
      {L"png2jpg-refs.exe   ", L""},
      {L"\"C:\\Program Files\\png2jpg-refs.exe\"", L""},
      {L"png2jpg-refs.exe C:\\site\\index.htm", L"C:\\site\\index.htm"},
      {L"png2jpg-refs.exe \t C:\\my site\\a b.htm  ",
       L"C:\\my site\\a b.htm  "},
      {L"\"C:\\my tools\\png2jpg-refs.exe\" \"C:\\my site\\index.htm\"",
       L"\"C:\\my site\\index.htm\""},
      // As the C runtime reads it, a closing quote does not end the name:
      // the first blank outside quotes does.
      {L"\"C:\\tools\\png2jpg-refs.exe\"C:\\a.htm", L""},
      {L"\"C:\\Program Files\"\\png2jpg-refs\\png2jpg-refs.exe page.html",
       L"page.html"},
      {L"C:\\\"my tools\"\\png2jpg-refs.exe \"a b.htm\"", L"\"a b.htm\""},
      {L"\"C:\\a\"\"b\"\\p.exe\tx.htm", L"x.htm"},
      {L"\"unclosed name", L""},
      {L"\"unclosed name x.htm", L""},
      {L"", L""},
  };
  for (const auto& [line, expected] : rows) {
    EXPECT_EQ(ArgumentString(line), expected);
  }
}

// Options are taken from the front until a word is not a known option or lacks its value; from
// that word on, the text comes back unchanged.
TEST(TakeLeadingOptionsTest, OnlyOptionsThatChangeWhatIsRewritten) {
  struct Row {
    std::wstring_view text;
    // Kept as typed, quotes included, since the paths in it have yet to be split.
    std::wstring_view rest;
    bool only_existing;
    bool ignore_case;
    // The value without its quotes, whether it was the next word or followed an equals sign:
    // --root="C:\a b" gives C:\a b.
    std::wstring root_path;
    std::wstring base_url;
    // What the walk takes: --no-ignore, --hidden, --text-only, the globs.
    bool no_ignore = false;
    bool hidden = false;
    bool text_only = false;
    // Patterns in the order given, with a leading exclamation mark kept. The defaults let a row
    // stop at base_url; a row that sets a later field must spell out those before it.
    std::vector<std::wstring> globs = {};
  };
  // The long --glob accepts its value after a blank or an equals sign, but -g accepts it only as
  // the next word, so -g=*.html is left as a path.
  const Row rows[] = {
      {L"C:\\site\\a.htm", L"C:\\site\\a.htm", false, false, L"", L""},
      {L"C:\\my site\\a b.htm", L"C:\\my site\\a b.htm", false, false, L"",
       L""},
      {L"--only-existing \"C:\\my site\"", L"\"C:\\my site\"", true, false, L"",
       L""},
      {L"--only-existing  a.htm b.htm", L"a.htm b.htm", true, false, L"", L""},
      {L"--ignore-case --only-existing x", L"x", true, true, L"", L""},
      {L"--only-existing --root \"C:\\my site\" --base-url=https://s.example/ "
       L"\"C:\\my site\\a.htm\"",
       L"\"C:\\my site\\a.htm\"", true, false, L"C:\\my site",
       L"https://s.example/"},
      {L"--root=\"C:\\a b\" x", L"x", false, false, L"C:\\a b", L""},
      // Options that print, or shortened, or after a path: paths.
      {L"--help", L"--help", false, false, L"", L""},
      {L"--only a.htm", L"--only a.htm", false, false, L"", L""},
      {L"a.htm --only-existing", L"a.htm --only-existing", false, false, L"",
       L""},
      {L"--only-existing", L"", true, false, L"", L""},
      {L"--root", L"--root", false, false, L"", L""},  // no value
      {L"--no-ignore C:\\site", L"C:\\site", false, false, L"", L"", true},
      {L"--hidden C:\\site", L"C:\\site", false, false, L"", L"", false, true},
      {L"--text-only a.htm", L"a.htm", false, false, L"", L"", false, false,
       true},
      {L"-g *.html --glob \"*.c ss\" --glob=!docs/** C:\\site",
       L"C:\\site",
       false,
       false,
       L"",
       L"",
       false,
       false,
       false,
       {L"*.html", L"*.c ss", L"!docs/**"}},
      {L"-g", L"-g", false, false, L"", L""},  // no value
      {L"-g=*.html x", L"-g=*.html x", false, false, L"", L""},
  };
  for (const Row& row : rows) {
    // New for each row, as the call only fills in what it finds and a flag from an earlier row
    // would remain set.
    LeadingOptions options;
    EXPECT_EQ(TakeLeadingOptions(row.text, options), row.rest)
        << std::wstring(row.text).size();
    EXPECT_EQ(options.only_existing, row.only_existing);
    EXPECT_EQ(options.ignore_case, row.ignore_case);
    EXPECT_EQ(options.root_path, row.root_path);
    EXPECT_EQ(options.base_url, row.base_url);
    EXPECT_EQ(options.no_ignore, row.no_ignore);
    EXPECT_EQ(options.hidden, row.hidden);
    EXPECT_EQ(options.text_only, row.text_only);
    EXPECT_EQ(options.globs, row.globs);
  }
}

TEST(TakeLeadingOptionsTest, TheUndoJournal) {
  LeadingOptions options;
  EXPECT_EQ(TakeLeadingOptions(L"--undo-log \"C:\\my journal\" \"C:\\my site\"",
                               options),
            L"\"C:\\my site\"");
  EXPECT_EQ(options.undo_log, L"C:\\my journal");
  LeadingOptions undo;
  // An option that uses up the whole text leaves an empty rest.
  EXPECT_EQ(TakeLeadingOptions(L"--undo=C:\\j", undo), L"");
  EXPECT_EQ(undo.undo, L"C:\\j");
}

TEST(TakeLeadingOptionsTest, TextOnlyAsTheEntriesPassIt) {
  LeadingOptions options;
  EXPECT_EQ(TakeLeadingOptions(L"--text-only \"C:\\my site\\a.htm\"", options),
            L"\"C:\\my site\\a.htm\"");
  EXPECT_TRUE(options.text_only);
  EXPECT_FALSE(options.only_existing);
}

TEST(TakeLeadingOptionsTest, ConvertAsAWordOfItsOwn) {
  LeadingOptions options;
  EXPECT_EQ(TakeLeadingOptions(L"--convert \"C:\\my site\"", options),
            L"\"C:\\my site\"");
  EXPECT_TRUE(options.convert);
  // A switch takes no value, so --convert=yes is not an option at all: the text comes back whole
  // and the flag stays off.
  LeadingOptions glued;
  EXPECT_EQ(TakeLeadingOptions(L"--convert=yes C:\\site", glued),
            L"--convert=yes C:\\site");
  EXPECT_FALSE(glued.convert);
  LeadingOptions valued;
  EXPECT_EQ(TakeLeadingOptions(
                L"--convert --quality 90 --max-pixels=5000 C:\\site", valued),
            L"C:\\site");
  // The numbers are kept as the text that was typed.
  EXPECT_EQ(valued.quality, L"90");
  EXPECT_EQ(valued.max_pixels, L"5000");
}

// The quotes come off only when they are the first and last characters and there are no others
// between them. "a" "b" also begins and ends with a quote, yet stripping it would leave a" "b. A
// lone quote is no pair, and a blank outside the quotes leaves the text as it is.
TEST(UnwrapQuotedPathTest, TakesOffOnePairOfQuotesAroundAPath) {
  const std::pair<std::wstring_view, std::wstring_view> rows[] = {
      {L"\"C:\\my site\\index.htm\"", L"C:\\my site\\index.htm"},
      {L"\"\"", L""},
      {L"C:\\site\\index.htm", L"C:\\site\\index.htm"},
      {L"\"", L"\""},
      {L"\"a\" \"b\"", L"\"a\" \"b\""},
      {L"\"a.htm\" ", L"\"a.htm\" "},
      {L" \"a.htm\"", L" \"a.htm\""},
      {L"\"a.htm", L"\"a.htm"},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(UnwrapQuotedPath(text), expected);
  }
}

}  // namespace
}  // namespace png2jpg
