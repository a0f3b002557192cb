#include "walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_folder.h"

namespace png2jpg {
namespace {

using Paths = std::vector<std::string>;

// What the walk told: each file with the occurrences it changed, and each
// path that failed.
class Told final : public WalkCaller {
 public:
  void Guard(std::string_view path,
             const std::function<void()>& step) noexcept override {
    try {
      step();
    } catch (const std::exception&) {
      const std::lock_guard lock(mutex_);
      failed_.emplace_back(path);
    }
  }
  void Tell(std::string_view path, const Outcome& outcome) noexcept override {
    const std::lock_guard lock(mutex_);
    files_.emplace_back(path, outcome.changed);
    if (on_tell) on_tell(path);
  }

  // Runs as each file is told.
  std::function<void(std::string_view path)> on_tell;

  std::vector<std::pair<std::string, std::uint64_t>> files() const {
    return files_;
  }
  Paths paths() const {
    Paths paths;
    for (const auto& file : files_) paths.push_back(file.first);
    return paths;
  }
  // In no order: the walk's threads fail as they go.
  Paths failed() const {
    Paths failed = failed_;
    std::sort(failed.begin(), failed.end());
    return failed;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint64_t>> files_;
  Paths failed_;
};

TEST(WalkTest, ABinaryFileIsReadOnlyUpToItsFirstNul) {
  // An image: a NUL in its first bytes, then megabytes never read.
  auto site = std::make_shared<FakeFolder>("site");
  std::string image("\x89PNG\r\n\x1a\n\0", 9);
  image.resize(std::size_t{4} << 20, 'x');
  std::uint64_t furthest = 0;
  site->AddFile("photo.jpg", image).on_read = [&](std::uint64_t offset,
                                                  std::string&) {
    furthest = std::max(furthest, offset);
  };
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.failed(), Paths{});
  EXPECT_LT(furthest, kPieceSize);
}

TEST(WalkTest, TellsEachFileDepthFirstInTheOrderFound) {
  auto site = std::make_shared<FakeFolder>("site");
  FakeFile& first = site->AddFile("a.htm", "<img src=\"a.png\">");
  FakeFolder b = site->AddFolder("b");
  b.AddFile("c.htm", "c.png c.png");
  b.AddFolder("d").AddFile("e.htm", "no references");
  site->AddFile("f.css", "url(f.png)");
  site->AddFolder("g");
  FakeFile& binary = site->AddFile("h.png", std::string("\x89PNG\0.png", 9));
  Paths expected = {"site/a.htm", "site/b/c.htm", "site/b/d/e.htm",
                    "site/f.css", "site/h.png"};
  // Many more, each taking its own time, so that the threads end them in
  // another order than the walk found them.
  FakeFolder many = site->AddFolder("many");
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(1000 + i) + ".htm";
    const std::chrono::microseconds takes(
        std::uniform_int_distribution<int>(0, 400)(random));
    many.AddFile(name, "x.png").on_read = [takes](std::uint64_t, std::string&) {
      std::this_thread::sleep_for(takes);
    };
    expected.push_back("site/many/" + name);
  }
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.paths(), expected);
  EXPECT_EQ(told.failed(), Paths{});
  const auto files = told.files();
  ASSERT_GE(files.size(), 5u);
  EXPECT_EQ(files[0].second, 1u);
  EXPECT_EQ(files[1].second, 2u);
  EXPECT_EQ(files[2].second, 0u);
  EXPECT_EQ(files[4].second, 0u);  // a binary file is left
  EXPECT_EQ(first.content, "<img src=\"a.jpg\">");
  EXPECT_EQ(binary.content, std::string("\x89PNG\0.png", 9));
}

TEST(WalkTest, SkipsHiddenEntriesOthersAndAFolderOnTheWayDown) {
  auto site = std::make_shared<FakeFolder>("site");
  site->AddFolder(".git").AddFile("config.htm", "a.png");
  FakeFile& hidden = site->AddFile("hidden.htm", "a.png", true);
  site->AddFolder("marked", true).AddFile("in.htm", "a.png");
  site->AddOther("link.htm");
  FakeFolder sub = site->AddFolder("sub");
  sub.AddFolderAgain("up", *site);
  sub.AddFolderAgain("self", sub);
  sub.AddFile("x.htm", "x.png");
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.paths(), Paths{"site/sub/x.htm"});
  EXPECT_EQ(told.failed(), Paths{});
  EXPECT_EQ(hidden.content, "a.png");
}

TEST(WalkTest, AFailureFailsOnlyWhatFailed) {
  auto site = std::make_shared<FakeFolder>("site");
  FakeFolder unlisted = site->AddFolder("a");
  unlisted.AddFile("y.htm", "y.png");
  unlisted.FailEntries();
  site->AddFolder("b").AddFile("z.htm", "z.png");
  site->FailOpen("b");
  site->AddFile("c.htm", "c.png").fail_at = FakeFile::Step::kReadAt;
  site->AddFile("d.htm", "d.png");
  site->AddFolder("e").AddFile("f.htm", "f.png");
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.failed(), (Paths{"site/a", "site/b", "site/c.htm"}));
  // The file that failed is told too, with nothing changed.
  EXPECT_EQ(told.files(),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"site/c.htm", 0}, {"site/d.htm", 1}, {"site/e/f.htm", 1}}));
}

TEST(WalkTest, AFileIsToldOnceSyncedAndAFailedSyncFailsItAlone) {
  // The first of many fails at its sync, which comes after its writes,
  // while the others are written.
  auto site = std::make_shared<FakeFolder>("site");
  std::map<std::string, FakeFile*, std::less<>> files;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::to_string(100 + i) + ".htm";
    files["site/" + name] = &site->AddFile(name, "x.png");
    expected.emplace_back("site/" + name, i == 0 ? 0 : 1);
  }
  files.begin()->second->fail_at = FakeFile::Step::kSync;
  Told told;
  Paths unsynced;  // told before their sync succeeded
  told.on_tell = [&](std::string_view path) {
    if (!files.find(path)->second->synced) unsynced.emplace_back(path);
  };
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.failed(), Paths{"site/100.htm"});
  EXPECT_EQ(unsynced, Paths{"site/100.htm"});
  EXPECT_EQ(told.files(), expected);
  for (const auto& [path, file] : files) EXPECT_EQ(file->content, "x.jpg");
}

TEST(WalkTest, AFolderThatCannotBeListedFailsAlone) {
  auto site = std::make_shared<FakeFolder>("site");
  site->AddFile("a.htm", "a.png");
  site->FailEntries();
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.failed(), Paths{"site"});
  EXPECT_EQ(told.paths(), Paths{});
}

TEST(WalkTest, WithoutARootTheFolderWalkedIsTheSitesRoot) {
  auto site = std::make_shared<FakeFolder>("site");
  site->AddFolder("img").AddFile("a.jpg", "");
  FakeFile& page = site->AddFolder("sub").AddFile(
      "p.htm", "<img src=\"/img/a.png\"> <img src=\"/img/b.png\">");
  Rules rules;
  rules.only_existing = true;
  Told told;
  WalkOpenFolder(site, rules, {}, told);
  EXPECT_EQ(told.failed(), Paths{});
  EXPECT_EQ(page.content, "<img src=\"/img/a.jpg\"> <img src=\"/img/b.png\">");
}

// A chain of `depth` folders below `top`, each named "d" in the one
// before; `top` and each of them hold "a.htm", found before "d", and
// "z.htm", found after it. Returns the folders, `top` first.
std::vector<FakeFolder> Chain(FakeFolder top, int depth) {
  std::vector<FakeFolder> chain{top};
  for (int level = 0; level <= depth; ++level) {
    FakeFolder& folder = chain.back();
    folder.AddFile("a.htm", "a.png");
    folder.AddFile("z.htm", "z.png");
    if (level < depth) chain.push_back(folder.AddFolder("d"));
  }
  return chain;
}

TEST(WalkTest, ADeepTreeWithFewFoldersOpen) {
  constexpr int kDepth = 2000;
  auto site = std::make_shared<FakeFolder>("site");
  const std::vector<FakeFolder> chain = Chain(*site, kDepth);
  // Slow files keep jobs on their way, holding their folders, while the
  // walk goes deeper.
  for (std::size_t level = 0; level < chain.size(); level += 7) {
    FakeFolder folder = chain[level];
    folder.AddFile("b.htm", "b.png").on_read = [](std::uint64_t, std::string&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
  }
  Paths expected;
  std::string path = "site";
  for (int level = 0; level <= kDepth; ++level) {
    expected.push_back(path + "/a.htm");
    if (level % 7 == 0) expected.push_back(path + "/b.htm");
    path += "/d";
  }
  for (int level = kDepth; level >= 0; --level) {
    path.resize(path.size() - 2);
    expected.push_back(path + "/z.htm");
  }
  FakeFolder::TakeMostOpen();
  Told told;
  WalkOpenFolder(site, {}, {}, told);
  EXPECT_EQ(told.failed(), Paths{});
  EXPECT_EQ(told.paths(), expected);
  // A few, whatever the depth: each level's "z.htm" was reached in a
  // folder closed on the way down and opened again.
  EXPECT_LE(FakeFolder::TakeMostOpen(), 32);
}

TEST(WalkTest, AFolderMovedWhileTheWalkIsBelowItIsNeverTakenForAnother) {
  constexpr std::size_t kDepth = 60;
  constexpr std::size_t kMoved = 40;
  // Each case: the level, if any, that a folder of the same name takes the
  // place of as well, and the levels that then fail.
  const struct {
    std::size_t replaced;
    std::size_t first_failed;
  } kCases[] = {{0, kMoved - 1}, {11, 11}};
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.replaced);
    auto site = std::make_shared<FakeFolder>("site");
    std::vector<FakeFolder> chain = Chain(*site, kDepth);
    FakeFolder elsewhere("elsewhere");
    FakeFile& other = elsewhere.AddFile("o.htm", "o.png");
    // Moved when the walk, far below the folder that held it and had long
    // closed that one, gets back to it through its "..".
    chain[kMoved].BeforeOpenParent([&] {
      chain[kMoved].MoveInto(elsewhere);
      if (test.replaced > 0) chain[test.replaced - 1].AddFolder("d");
    });
    Told told;
    WalkOpenFolder(site, {}, {}, told);
    // The folder left fails with what it had left, and so do those the
    // walk cannot get back to; it goes on in the others to their ends.
    Paths failed;
    Paths expected;
    for (std::size_t level = 0; level <= kDepth; ++level) {
      expected.push_back(chain[level].path() + "/a.htm");
    }
    for (std::size_t level = kDepth + 1; level-- > 0;) {
      if (level >= test.first_failed && level < kMoved) {
        failed.push_back(chain[level].path());
      } else {
        expected.push_back(chain[level].path() + "/z.htm");
      }
    }
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(told.failed(), failed);
    EXPECT_EQ(told.paths(), expected);
    EXPECT_EQ(other.content, "o.png");
  }
}

}  // namespace
}  // namespace png2jpg
