#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace png2jpg {
namespace {

std::string Join(std::vector<const char*> argv) {
  return JoinArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(JoinArgumentsTest, Table) {
  EXPECT_EQ(Join({"png2jpg-refs"}), "");
  EXPECT_EQ(Join({"png2jpg-refs", ""}), "");
  EXPECT_EQ(Join({"png2jpg-refs", "index.htm"}), "index.htm");
  EXPECT_EQ(Join({"png2jpg-refs", "my", "site/index.htm"}),
            "my site/index.htm");
  EXPECT_EQ(Join({"png2jpg-refs", " a  b ", "c"}), " a  b  c");
  EXPECT_EQ(Join({"png2jpg-refs", "\"quoted.htm\""}), "\"quoted.htm\"");
  EXPECT_EQ(Join({"png2jpg-refs", "a", "", "b"}), "a  b");
}

TEST(ArgumentStringTest, Table) {
  const std::pair<std::wstring_view, std::wstring_view> rows[] = {
      {L"png2jpg-refs.exe", L""},
      {L"png2jpg-refs.exe   ", L""},
      {L"\"C:\\Program Files\\png2jpg-refs.exe\"", L""},
      {L"png2jpg-refs.exe C:\\site\\index.htm", L"C:\\site\\index.htm"},
      {L"png2jpg-refs.exe \t C:\\my site\\a b.htm  ",
       L"C:\\my site\\a b.htm  "},
      {L"\"C:\\my tools\\png2jpg-refs.exe\" \"C:\\my site\\index.htm\"",
       L"\"C:\\my site\\index.htm\""},
      {L"\"C:\\tools\\png2jpg-refs.exe\"C:\\a.htm", L"C:\\a.htm"},
      {L"\"unclosed name", L""},
      {L"", L""},
  };
  for (const auto& [line, expected] : rows) {
    EXPECT_EQ(ArgumentString(line), expected);
  }
}

TEST(UnwrapQuotedPathTest, Table) {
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
