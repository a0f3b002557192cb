/*
 * Pins what the ignore rules, single patterns, the stack of folders and the glob sets answer for
 * given paths. Rules and glob sets are checked with tables whose rows are each parsed afresh, so
 * rows can be added or moved freely. The stack tests are the opposite: each expectation rests on
 * the folders entered and the rules added before it, so their order matters. Pattern shapes are
 * checked by comparing two spellings of the same pattern.
 */
#include "walk/ignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "walk/glob.h"

namespace png2jpg {
namespace {

// Three answers, not two: kIn means a '!' line matched last, kNone that no line matched at all.
// The stack tests see both as "not excluded", so only the tables tell them apart.
constexpr Verdict kOut = Verdict::kExclude;
constexpr Verdict kIn = Verdict::kInclude;
constexpr Verdict kNone = Verdict::kNone;
constexpr bool kFolder = true;
constexpr bool kFile = false;

// The rules are a std::string so that a row can carry a NUL byte by giving its length, as the
// five-byte "a\0b\nc" rows do; a bare literal would end at the NUL.
struct Row {
  std::string rules;  // an ignore file's text
  std::string path;
  bool is_folder;
  Verdict verdict;
};

// A failed row does not stop the ones after it, and the message prints its rules and path, since
// the line number reported is the same for each row.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(IgnoreRules::Parse(row.rules).Match(row.path, row.is_folder),
              row.verdict)
        << "rules \"" << row.rules << "\", "
        << (row.is_folder ? "folder" : "file") << " \"" << row.path << "\"";
  }
}

// The examples of git's documentation of ignore files, and the rules it
// states.
TEST(IgnoreRulesTest, GitsDocumentedCases) {
  ExpectRows({
      // A trailing '/' matches folders only; one in the middle anchors.
      {"doc/frotz/", "doc/frotz", kFolder, kOut},
      {"doc/frotz/", "a/doc/frotz", kFolder, kNone},
      {"doc/frotz/", "doc/frotz", kFile, kNone},
      {"frotz/", "frotz", kFolder, kOut},
      {"frotz/", "a/frotz", kFolder, kOut},
      {"frotz/", "a/frotz", kFile, kNone},
      {"doc/frotz", "doc/frotz", kFile, kOut},
      {"/doc/frotz", "doc/frotz", kFile, kOut},
      // No '/' but at the end: a name at any depth.
      {"*.o", "a.o", kFile, kOut},
      {"*.o", "x/y/a.o", kFile, kOut},
      {"*.o", "a.oo", kFile, kNone},
      {"*.o", "a.o/b", kFile, kNone},  // the folder a.o is another question
      {"hello.*", "x/hello.c", kFile, kOut},
      // A leading '/' anchors to the ignore file's folder.
      {"/*.c", "cat-file.c", kFile, kOut},
      {"/*.c", "mozilla-sha1/sha1.c", kFile, kNone},
      {"foo/*", "foo/test.json", kFile, kOut},
      {"foo/*", "foo/bar", kFolder, kOut},
      {"foo/*", "foo/bar/hello.c", kFile, kNone},  // but foo/bar is out
      // `**` as a whole name.
      {"**/foo", "foo", kFile, kOut},
      {"**/foo", "a/b/foo", kFolder, kOut},
      {"**/foo", "a/xfoo", kFile, kNone},
      {"**/foo/bar", "foo/bar", kFile, kOut},
      {"**/foo/bar", "x/y/foo/bar", kFile, kOut},
      {"**/foo/bar", "x/foo/y/bar", kFile, kNone},
      {"abc/**", "abc/x", kFile, kOut},
      {"abc/**", "abc/x/y/z", kFile, kOut},
      {"abc/**", "abc", kFolder, kNone},
      {"a/**/b", "a/b", kFile, kOut},
      {"a/**/b", "a/x/b", kFile, kOut},
      {"a/**/b", "a/x/y/b", kFile, kOut},
      {"a/**/b", "a/xb", kFile, kNone},
      {"a/**/b", "x/a/b", kFile, kNone},
      // Elsewhere `**` is a plain `*`.
      {"a**b", "axxb", kFile, kOut},
      {"x/a**b", "x/a/b", kFile, kNone},
      // ... but after the first wildcard's plain prefix, as git reads it.
      {"foo**/bar", "fooX/a/bar", kFile, kOut},
      // The last match decides, and '!' takes back.
      {"*.html\n!foo.html", "foo.html", kFile, kIn},
      {"*.html\n!foo.html", "bar.html", kFile, kOut},
      {"!foo.html\n*.html", "foo.html", kFile, kOut},
      {"build/\n!build/", "build", kFolder, kIn},
      {"*\n!*/", "x", kFolder, kIn},
      {"*\n!*/", "x", kFile, kOut},
      // Comments, blank lines and escapes.
      {"#foo", "#foo", kFile, kNone},
      {"\\#foo", "#foo", kFile, kOut},
      {" #foo", " #foo", kFile, kOut},
      {"\\!important!.txt", "!important!.txt", kFile, kOut},
      {"!", "!", kFile, kNone},
      {"\n\n   \n", "a", kFile, kNone},
      // Trailing spaces are dropped unless escaped; tabs are kept.
      {"foo  ", "foo", kFile, kOut},
      {"foo  ", "foo ", kFile, kNone},
      {"foo\\ ", "foo ", kFile, kOut},
      {"foo\\  ", "foo ", kFile, kOut},
      {"foo\\ \\ ", "foo  ", kFile, kOut},
      {"foo\t", "foo\t", kFile, kOut},
      {"foo \\", "foo", kFile, kNone},
      // The bytes of the file around its lines.
      {"a\r\nb\r\n", "b", kFile, kOut},
      {"a\r\nb", "a", kFile, kOut},
      {"\xEF\xBB\xBF"
       "a",
       "a", kFile, kOut},
      {std::string("a\0b\nc", 5), "a", kFile, kOut},
      {std::string("a\0b\nc", 5), "c", kFile, kOut},
      // Case counts.
      {"*.PNG", "a.png", kFile, kNone},
  });
}

TEST(IgnoreRulesTest, Wildcards) {
  ExpectRows({
      {"a?c", "abc", kFile, kOut},
      {"x/a?c", "x/a/c", kFile, kNone},
      {"a*c", "ac", kFile, kOut},
      {"x/*", "x/a/b", kFile, kNone},
      {"x/*?", "x/a/b", kFile, kNone},
      {"x/*[ab]", "x/a/b", kFile, kNone},
      {"x/*[ab]", "x/ab", kFile, kOut},
      {"x/*/b", "x/a/b", kFile, kOut},
      {"x/*/b", "x/b", kFile, kNone},
      {"*a*b*c", "xaybzc", kFile, kOut},
      {"*a*b*c", "xaybz", kFile, kNone},
      {"x/*.js", "x/a.min.js", kFile, kOut},
      {"x/*.js", "x/y/a.js", kFile, kNone},
      {"x*/y", "xz/y", kFile, kOut},
      {"x*/y", "xz/q/y", kFile, kNone},
      {"**", "a/b/c", kFile, kOut},
      {"**/*.c", "a/b/x.c", kFile, kOut},
      {"**/a/**", "x/a/b/c", kFile, kOut},
      {"a/**/**/b", "a/b", kFile, kOut},
      {"a/**\\/b", "a/x/b", kFile, kOut},
      {"a/**\\/b", "a/b", kFile, kNone},
      {"\\*", "*", kFile, kOut},
      {"\\*", "a", kFile, kNone},
      {"a\\?", "a?", kFile, kOut},
      {"a\\?", "ab", kFile, kNone},
      {"\\a\\b", "ab", kFile, kOut},
      {"a\\", "a", kFile, kNone},
      {"a\\", "a\\", kFile, kNone},
      {"a\\\\", "a\\", kFile, kOut},
  });
}

// A ']' right after the opening or the negation is a member, not the end. A '-' is a range only
// between two members: "[a-c-e]" holds a, b, c, '-' and e, but not d, because the range has
// already used up its c. A range that runs backwards is empty. "[[:a]" has no ":]", so '[', ':'
// and 'a' are plain members.
TEST(IgnoreRulesTest, Sets) {
  ExpectRows({
      {"[a-c]x", "bx", kFile, kOut},
      {"[a-c]x", "dx", kFile, kNone},
      {"[!a-c]x", "dx", kFile, kOut},
      {"[^a-c]x", "ax", kFile, kNone},
      {"[]a]", "]", kFile, kOut},
      {"[!]a]", "b", kFile, kOut},
      {"[!]a]", "]", kFile, kNone},
      {"[a-]", "-", kFile, kOut},
      {"[-a]", "-", kFile, kOut},
      {"[a-c-e]", "-", kFile, kOut},
      {"[a-c-e]", "d", kFile, kNone},
      {"[c-a]", "b", kFile, kNone},
      {"[\\]]", "]", kFile, kOut},
      {"[a\\-c]", "b", kFile, kNone},
      {"[a\\-c]", "-", kFile, kOut},
      {"[[:digit:]]x", "7x", kFile, kOut},
      {"[[:digit:][:upper:]]", "Q", kFile, kOut},
      {"[![:alpha:]]", "1", kFile, kOut},
      {"[[:space:]]", "\t", kFile, kOut},
      {"[[:space:]]", "\v", kFile, kNone},
      {"[[:punct:]]", "]", kFile, kOut},
      {"[[:xdigit:]]", "g", kFile, kNone},
      {"[[:alpha:]]", "\xC3", kFile, kNone},
      {"x[[:a]", "x:", kFile, kOut},
      {"x[[:a]", "x[", kFile, kOut},
      {"x[[:a]", "xa", kFile, kOut},
      {"x/[!a]", "x/b", kFile, kOut},
      {"x[!a]y", "x/y", kFile, kNone},
      {"x[/]y", "x/y", kFile, kNone},
      // Never closed, or an unknown class: the pattern matches nothing.
      {"a[", "a[", kFile, kNone},
      {"a[b", "a[b", kFile, kNone},
      {"*[", "x[", kFile, kNone},
      {"[[:nope:]]", "n", kFile, kNone},
      {"[[:alpha:]", "a", kFile, kNone},
  });
}

// Asks only that both spellings agree, not which answer is right; the right answers are pinned by
// the tables above.
TEST(GlobTest, ShapesAgreeWithTheGeneralCase) {
  // Each of these has a shape matched by plain compares; the same pattern
  // behind a `[...]` of one byte goes through the tokens.
  struct Case {
    // The spelling whose shape plain compares can handle.
    std::string fast;
    // Must accept exactly the same paths as fast, or the comparison means nothing.
    std::string general;
  };
  // A set of one byte matches just that byte, so "[a]b*.c" and "ab*.c" mean the same. A new shape
  // needs a pair here, with the set around any one of its literal bytes.
  const Case cases[] = {{"abc", "[a]bc"},      {"ab/**", "[a]b/**"},
                        {"ab*", "[a]b*"},      {"ab*.c", "[a]b*.c"},
                        {"ab*/c", "[a]b*/c"},  {"**/a*b", "**/[a]*b"},
                        {"**/*.c", "**/*[.]c"}};
  const char* const paths[] = {"abc",   "abc/d",   "ab/c",   "ab.c",
                               "abx.c", "ab/x.c",  "abx/c",  "x/ab",
                               "x/a.b", "x/y/a.c", "axb",    "x/ab/c",
                               "ab",    "ab/x/.c", "q/x.c/y"};
  for (const Case& c : cases) {
    const Glob fast(c.fast);
    const Glob general(c.general);
    for (const char* path : paths) {
      EXPECT_EQ(fast.Matches(path), general.Matches(path))
          << c.fast << " " << path;
    }
  }
}

// Excluded takes a bare name in the folder entered last; the stack itself supplies the path that
// leads there.
TEST(IgnoreStackTest, NearestFolderDecides) {
  IgnoreStack stack;
  stack.AddForTree(IgnoreRules::Parse("*.bak\n*.draft\n"));     // global
  // Added later, so it ranks above the first tree rules: keep.bak is taken back while a.bak stays
  // out.
  stack.AddForTree(IgnoreRules::Parse("!keep.bak\nsecret\n"));  // info
  stack.AddForFolder(
      IgnoreRules::Parse("*.log\n/top.txt\nsub/deep.txt\n"
                         "!secret\n"));  // .gitignore
  EXPECT_TRUE(stack.Excluded("a.bak", kFile));
  EXPECT_FALSE(stack.Excluded("keep.bak", kFile));
  EXPECT_FALSE(stack.Excluded("secret", kFile));  // every folder ranks above
  EXPECT_TRUE(stack.Excluded("a.log", kFile));
  EXPECT_TRUE(stack.Excluded("top.txt", kFile));

  // Enter comes first, so that the rules added next belong to sub and go away with it.
  stack.Enter("sub");
  stack.AddForFolder(
      IgnoreRules::Parse("!keep.log\n/own\n!*.draft\n!own.txt\n"));
  // A second set for the same folder ranks above the first, so "own.txt" beats the "!own.txt" just
  // added.
  stack.AddForFolder(IgnoreRules::Parse("own.txt\n!a.bak\n"));  // .ignore
  EXPECT_TRUE(stack.Excluded("a.log", kFile));
  EXPECT_FALSE(stack.Excluded("keep.log", kFile));
  EXPECT_FALSE(stack.Excluded("top.txt", kFile));  // anchored above
  // The top folder's "sub/deep.txt" sees this name as sub/deep.txt. Inside inner the path becomes
  // sub/inner/deep.txt, which no longer matches.
  EXPECT_TRUE(stack.Excluded("deep.txt", kFile));  // a path from above
  EXPECT_FALSE(stack.Excluded("x.draft", kFile));
  EXPECT_FALSE(stack.Excluded("a.bak", kFile));
  EXPECT_TRUE(stack.Excluded("own", kFolder));
  EXPECT_TRUE(stack.Excluded("own.txt", kFile));  // .ignore above .gitignore

  stack.Enter("inner");
  EXPECT_FALSE(stack.Excluded("keep.log", kFile));
  EXPECT_FALSE(stack.Excluded("own", kFolder));   // anchored to sub
  EXPECT_TRUE(stack.Excluded("own.txt", kFile));  // at any depth
  EXPECT_FALSE(stack.Excluded("deep.txt", kFile));
  stack.Leave();

  // Leaving sub drops both of its rule sets, so "*.log", "*.draft" and "*.bak" from above decide
  // again and nothing names own or own.txt any more.
  stack.Leave();
  EXPECT_TRUE(stack.Excluded("keep.log", kFile));
  EXPECT_TRUE(stack.Excluded("x.draft", kFile));
  EXPECT_TRUE(stack.Excluded("a.bak", kFile));
  EXPECT_FALSE(stack.Excluded("own", kFolder));
  EXPECT_FALSE(stack.Excluded("own.txt", kFile));
}

TEST(IgnoreStackTest, RulesMatchPathsFromTheirOwnFolder) {
  IgnoreStack stack;
  stack.Enter("a");
  stack.Enter("b");
  // These rules count from a/b, so inside c the name d is c/d and matches, while "/e" does not
  // reach c/e.
  stack.AddForFolder(IgnoreRules::Parse("c/d\n/e\n"));
  stack.Enter("c");
  EXPECT_TRUE(stack.Excluded("d", kFile));
  EXPECT_FALSE(stack.Excluded("e", kFile));
  stack.Leave();
  EXPECT_TRUE(stack.Excluded("e", kFile));
  stack.Leave();
  // Tree rules count from the top even when added inside a folder: x is seen as a/x here. Counted
  // from a, it would be plain x and stay in.
  stack.AddForTree(IgnoreRules::Parse("a/x\n"));
  EXPECT_TRUE(stack.Excluded("x", kFile));
  EXPECT_FALSE(stack.Excluded("e", kFile));
}

// The signs are the reverse of an ignore file's: a plain glob takes and a '!' glob leaves out,
// with the last match deciding.
TEST(GlobSetTest, PlainGlobsTakeAndBangGlobsLeaveOut) {
  struct GlobRow {
    std::vector<std::string> globs;
    std::string path;
    bool is_folder;
    Verdict verdict;
  };
  // Once there is a plain glob, a file that no glob matches is left out, as a.css is under
  // "*.html". An unmatched folder gets kNone instead, so files below it can still be found. With
  // only '!' globs, unmatched files get kNone too.
  const GlobRow rows[] = {
      {{"*.html"}, "a.html", kFile, kIn},
      {{"*.html"}, "x/y/a.html", kFile, kIn},
      {{"*.html"}, "a.css", kFile, kOut},
      {{"*.html"}, "css", kFolder, kNone},
      {{"*.html", "*.css"}, "a.css", kFile, kIn},
      {{"!docs/**"}, "docs/a.md", kFile, kOut},
      {{"!docs/**"}, "docs/x", kFolder, kOut},
      {{"!docs/**"}, "docs", kFolder, kNone},
      {{"!docs/**"}, "a.md", kFile, kNone},
      {{"!docs"}, "docs", kFolder, kOut},
      {{"*.html", "!index.html"}, "index.html", kFile, kOut},
      {{"*.html", "!index.html"}, "about.html", kFile, kIn},
      {{"!index.html", "*.html"}, "index.html", kFile, kIn},
      {{"/top.html"}, "sub/top.html", kFile, kOut},
      {{"sub/"}, "sub", kFolder, kIn},
      {{"!*.min.js"}, "a.js", kFile, kNone},
  };
  for (const GlobRow& row : rows) {
    // A new set for each row, filled in the row's order, because swapping "*.html" and
    // "!index.html" changes the answer for index.html.
    GlobSet set;
    for (const std::string& glob : row.globs) set.Add(glob);
    EXPECT_EQ(set.Decide(row.path, row.is_folder), row.verdict)
        << row.globs.front() << " " << row.path;
  }
  EXPECT_TRUE(GlobSet().empty());
}

}  // namespace
}  // namespace png2jpg
