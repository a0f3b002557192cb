#include "rewrite/choose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace png2jpg {
namespace {

using Folders = std::vector<std::string>;

TEST(WithinRootTest, NeverAboveTheRoot) {
  const struct {
    Folders below;
    std::string name;
    std::string path;
  } rows[] = {
      {{}, "img/a.jpg", "img/a.jpg"},
      {{"css"}, "../img/a.jpg", "img/a.jpg"},
      {{"a", "b"}, "./c/../d.jpg", "a/b/d.jpg"},
      {{"sub"}, "../../outside.jpg", "outside.jpg"},  // stops at the root
      {{}, "../other/o.jpg", "other/o.jpg"},
      {{}, "a//b.jpg", "a/b.jpg"},
      {{}, "..", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WithinRoot(row.below, row.name), row.path) << row.name;
  }
}

TEST(FoldersBelowTest, FromTheRootsPathDown) {
  EXPECT_EQ(FoldersBelow("site", "site"), Folders{});
  EXPECT_EQ(FoldersBelow("site", "site/css/x"), (Folders{"css", "x"}));
  EXPECT_EQ(FoldersBelow("site/", "site/css"), Folders{"css"});
  EXPECT_EQ(FoldersBelow("C:\\site", "C:\\site\\css"), Folders{"css"});
  EXPECT_EQ(FoldersBelow("site", "other/css"), std::nullopt);
  EXPECT_EQ(FoldersBelow("site", "sitemap"), std::nullopt);
}

}  // namespace
}  // namespace png2jpg
