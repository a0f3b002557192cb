#include "rewrite/choose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace png2jpg {
namespace {

using Folders = std::vector<std::string>;

// The separators of a system where a backslash is a character of a name,
// and of one where it separates too.
constexpr std::string_view kSlash = "/";
constexpr std::string_view kBoth = "\\/";

TEST(WithinRootTest, NeverAboveTheRoot) {
  const struct {
    Folders below;
    std::string name;
    std::string_view separators;
    std::string path;
  } rows[] = {
      {{}, "img/a.jpg", kSlash, "img/a.jpg"},
      {{"css"}, "../img/a.jpg", kSlash, "img/a.jpg"},
      {{"a", "b"}, "./c/../d.jpg", kSlash, "a/b/d.jpg"},
      {{"sub"}, "../../outside.jpg", kSlash, "outside.jpg"},  // at the root
      {{}, "../other/o.jpg", kSlash, "other/o.jpg"},
      {{}, "a//b.jpg", kSlash, "a/b.jpg"},
      {{}, "..", kSlash, ""},
      // A backslash: a name's own character, or a separator.
      {{"r\\sub"}, "a\\b.jpg", kSlash, "r\\sub/a\\b.jpg"},
      {{}, "..\\above.jpg", kSlash, "..\\above.jpg"},
      {{}, "..\\above.jpg", kBoth, "above.jpg"},
      {{"img"}, "..\\..\\above.jpg", kBoth, "above.jpg"},
      {{"css"}, "..\\img/a.jpg", kBoth, "img/a.jpg"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WithinRoot(row.below, row.name, row.separators), row.path)
        << row.name;
  }
}

TEST(FoldersBelowTest, FromTheRootsPathDown) {
  const struct {
    std::string_view root, folder, separators;
    std::optional<Folders> below;
  } rows[] = {
      {"site", "site", kSlash, Folders{}},
      {"site", "site/css/x", kSlash, Folders{"css", "x"}},
      {"site/", "site/css", kSlash, Folders{"css"}},
      {"site", "other/css", kSlash, std::nullopt},
      {"site", "sitemap", kSlash, std::nullopt},
      // A backslash that is a character of a name: "r\sub" is beside "r",
      // and "site\" a folder's whole name.
      {"r", "r\\sub", kSlash, std::nullopt},
      {"site\\", "site\\/css", kSlash, Folders{"css"}},
      {"r", "r/a\\b", kSlash, Folders{"a\\b"}},
      // And one that separates, as '/' does too.
      {"C:\\site", "C:\\site\\css", kBoth, Folders{"css"}},
      {"C:/site/", "C:/site/css\\x", kBoth, Folders{"css", "x"}},
      {"r", "r\\sub", kBoth, Folders{"sub"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FoldersBelow(row.root, row.folder, row.separators), row.below)
        << row.root << " " << row.folder;
  }
}

}  // namespace
}  // namespace png2jpg
