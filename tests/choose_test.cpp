#include "rewrite/choose.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fake_file.h"
#include "rewrite/rewrite.h"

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

// The site's root, holding the regular files `files` (paths from it) and
// nothing else; only asked whether it holds one.
class FakeRoot final : public Folder {
 public:
  explicit FakeRoot(std::set<std::string> files) : files_(std::move(files)) {}

  const std::string& path() const override { return path_; }
  std::string PathOf(const std::string& name) const override {
    return path_ + "/" + name;
  }
  ObjectId Id() override { return {}; }
  std::vector<Entry> Entries() override { return {}; }
  std::unique_ptr<Folder> OpenFolder(const std::string& /*name*/) override {
    return nullptr;
  }
  std::optional<EntryKind> KindOfEntry(const std::string& /*name*/) override {
    return std::nullopt;
  }
  std::unique_ptr<File> OpenForReading(const std::string& /*name*/) override {
    return nullptr;
  }
  bool HoldsRegularFile(const std::string& relative, Reach /*reach*/) override {
    return files_.contains(relative);
  }
  void CheckMayWrite(const std::string& /*name*/) override {}
  std::unique_ptr<Folder> OpenParent(const std::string& /*path*/,
                                     const ObjectId& /*expected*/) override {
    return nullptr;
  }
  std::unique_ptr<Folder> ReopenFolder(const std::string& /*name*/,
                                       const ObjectId& /*expected*/) override {
    return nullptr;
  }
  std::unique_ptr<File> ReopenForUpdate(const std::string& /*name*/,
                                        const ObjectId& /*expected*/) override {
    return nullptr;
  }

 private:
  std::string path_ = "site";
  std::set<std::string> files_;
};

std::string Repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

std::set<std::string> With(std::set<std::string> files, std::string file) {
  files.insert(std::move(file));
  return files;
}

// Every ".png" of text as ".jpg".
std::string AllJpg(std::string text) {
  for (std::size_t at = text.find(".png"); at != std::string::npos;
       at = text.find(".png", at + 4)) {
    text[at + 1] = 'j';
    text[at + 2] = 'p';
  }
  return text;
}

TEST(ChooserTest, NameChangedBetweenThePasses) {
  // Another program edits the page between the passes. The second pass
  // writes only what the first chose, on the name it read: where the name
  // in front of an occurrence is no longer that, or ends no reference, the
  // file has changed, and that occurrence is never written.
  struct Row {
    const char* what;
    std::size_t piece;
    std::string text;
    std::size_t at;  // the byte edited
    char to;
    bool fails;
    std::set<std::string> files;
    // The edit makes an occurrence that the first pass did not see, which
    // is left as it is.
    bool adds = false;
  };
  const std::string sparse =
      "<p>" + std::string(5000, 'x') + "</p><img src=\"img/a.png\"> \"b.png\"";
  const std::size_t name = sparse.find("a.png");
  // Dense: more than a few references in each stretch of one piece; of 200
  // bytes, some names begin in the piece before.
  const std::string dense = Repeated("<img src=\"img/a.png\">", 40);
  const std::size_t fifth = dense.find("a.png", 4 * 21);
  const std::size_t across = dense.find("img/a.png", 190);  // at 199
  // Dense stretches of two pieces of 64 bytes (over 16384 pieces).
  const std::string many = Repeated(" \"img/a.png\"", 100000);
  const std::size_t middle = many.find("a.png", many.size() / 2);
  // With one ".png" that is not one yet.
  std::string dense_x = dense;
  dense_x[fifth + 4] = 'x';
  std::string many_x = many;
  many_x[middle + 4] = 'x';
  const std::set<std::string> a = {"img/a.jpg", "b.jpg"};
  const std::set<std::string> a_n = With(a, "img/n.jpg");
  const Row rows[] = {
      {"a name edited, its new .jpg missing", kPieceSize, sparse, name, 'n',
       true, a},
      {"a name edited, its new .jpg there too", kPieceSize, sparse, name, 'n',
       true, a_n},
      {"a folder of the name edited", kPieceSize, sparse, name - 2, 'x', true,
       With(a, "imx/a.jpg")},
      {"the byte after it edited: no reference now", kPieceSize, sparse,
       name + 5, 's', true, a},
      {"the name's start moved", kPieceSize, sparse, name - 4, ' ', true,
       With(a, "mg/a.jpg")},
      {"a byte before the name edited", kPieceSize, sparse, 1, 'P', false, a},
      {"a name edited, dense", 200, dense, fifth, 'n', true, a_n},
      {"a name in the piece before edited, dense", 200, dense, across, 'n',
       true, With(a, "nmg/a.jpg")},
      {"a name edited, dense stretches of several pieces", 64, many, middle,
       'n', true, a_n},
      {"a byte before the names edited, dense", 200, dense, 1, 'I', false, a},
      {"a reference added, dense", 200, dense_x, fifth + 4, 'g', false, a,
       true},
      {"a reference added, dense stretches of several pieces", 64, many_x,
       middle + 4, 'g', false, a, true},
  };
  for (const Row& row : rows) {
    for (const bool hold : {false, true}) {
      FakeFile file(row.text);
      file.grant_hold = hold;
      bool acted = false;
      // At the read beyond the end, between the two passes.
      file.on_read = [&](std::uint64_t offset, std::string& content) {
        if (offset >= content.size() && !acted) content[row.at] = row.to;
        acted = acted || offset >= content.size();
      };
      std::string edited = row.text;
      edited[row.at] = row.to;
      FakeRoot root(row.files);
      Chooser chooser(root, &root, "");
      if (row.fails) {
        try {
          RewriteOpenFile(file, row.piece, Case::kExact, &chooser);
          ADD_FAILURE() << row.what << ": no exception, held " << hold;
        } catch (const std::system_error& e) {
          EXPECT_NE(std::string(e.what()).find("changed since it was read"),
                    std::string::npos)
              << row.what << ": " << e.what();
        }
        // Others may have been written before, but never the one whose
        // name changed.
        EXPECT_EQ(AllJpg(file.content), AllJpg(edited))
            << row.what << ", held " << hold;
        const std::size_t changed = edited.find(".png", row.at - 5);
        EXPECT_EQ(file.content.substr(changed, 4), ".png")
            << row.what << ", held " << hold;
      } else {
        RewriteOpenFile(file, row.piece, Case::kExact, &chooser);
        std::string rewritten = AllJpg(edited);
        if (row.adds) rewritten.replace(row.at - 3, 4, ".png");
        EXPECT_EQ(file.content, rewritten) << row.what << ", held " << hold;
      }
    }
  }
}

}  // namespace
}  // namespace png2jpg
