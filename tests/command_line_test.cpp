#include "app/command_line.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace png2jpg
