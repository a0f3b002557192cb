/*
 * Checks how failures are gathered and reported: first Trap alone, which turns whatever a step
 * throws into a path, a call and a reason, then a whole Run. A Run case passes settings, a
 * function that yields the targets and a callback that stands for the box, here a counter. Targets
 * are themselves functions that yield a path, so a failure can arise when the list is made, when a
 * path is asked for or when the file is worked on. The cases compare exit status, box count and
 * file contents.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/trap.h"
#include "os/error.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

// One report of a Trap, in strings of its own because the callback gets only views. The defaulted
// comparison lets a case compare the whole list of reports at once, so an extra report fails it
// too.
struct Told {
  std::string path;
  std::string call;
  std::string reason;
  bool operator==(const Told&) const = default;
};

TEST(TrapTest, TellsWhatFailedAndGoesOn) {
  const struct {
    const char* what;
    std::function<void()> step;
    Told told;
  } rows[] = {
      {"a failure of a call",
       [] {
         ThrowFailure(std::make_error_code(std::errc::no_space_on_device),
                      "pwrite", "a.htm");
       },
       {"a.htm", "pwrite",
        std::make_error_code(std::errc::no_space_on_device).message()}},
      {"a failure of a call on the same file by another form of its path",
       [] {
         // The path thrown is spelled unlike the one given to the trap, yet the call is expected
         // without a path added.
         ThrowFailure(std::make_error_code(std::errc::io_error), "fdatasync",
                      "/site/./a.htm");
       },
       {"a.htm", "fdatasync",
        std::make_error_code(std::errc::io_error).message()}},
      {"a failure of a call on another file, which is named",
       [] {
         ThrowFailure(std::make_error_code(std::errc::io_error), "fdatasync",
                      "/var/undo.log");
       },
       {"a.htm", "fdatasync(/var/undo.log)",
        std::make_error_code(std::errc::io_error).message()}},
      {"another system error",
       [] {
         // Not thrown through ThrowFailure, so there is no call to tell: the call stays empty, and
         // the reason is the code's message without the word "elsewhere".
         throw std::system_error(std::make_error_code(std::errc::io_error),
                                 "elsewhere");
       },
       {"a.htm", "", std::make_error_code(std::errc::io_error).message()}},
      {"out of memory",
       [] { throw std::bad_alloc(); },
       {"a.htm", "", "out of memory"}},
      {"another exception",
       [] { throw std::invalid_argument("bad line"); },
       {"a.htm", "", "bad line"}},
      {"anything else", [] { throw 1; }, {"a.htm", "", "failed"}},
  };
  for (const auto& row : rows) {
    std::vector<Told> told;
    Trap trap([&](std::string_view path, std::string_view call,
                  std::string_view reason) {
      told.push_back(
          {std::string(path), std::string(call), std::string(reason)});
    });
    trap("a.htm", row.step);
    // A step that succeeds after the failure adds no report and resets nothing: there is still one
    // report, and failures() is still 1.
    trap("b.htm", [] {});
    EXPECT_EQ(told, std::vector<Told>{row.told}) << row.what;
    EXPECT_TRUE(trap.failed()) << row.what;
    EXPECT_EQ(trap.failures(), 1u) << row.what;
    EXPECT_FALSE(trap.quiet()) << row.what;
  }
}

// A target whose path cannot be had: it fails with `error`.
Target Failing(std::errc error) {
  // The error is captured by value because the lambda runs after Failing has returned. The return
  // type is spelled out because a body that only throws would be deduced to return void.
  return {[error]() -> std::string {
    throw std::system_error(std::make_error_code(error), "convert()");
  }};
}

// In C++20 u8string() holds char8_t, which does not convert to std::string, so the bytes are
// copied one by one.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return {name.begin(), name.end()};
}

using RunTest = TempDirTest;

// The status and the box are decided apart: two broken pipes give kExitReported but no box, while
// one broken pipe beside an I/O error gives one. Three failures still give one box, not three.
TEST_F(RunTest, OneBoxForAnyFailuresNoneWhereEveryOneIsABrokenPipe) {
  const std::string missing = Utf8(dir_ / "missing.htm");
  const struct {
    const char* what;
    std::vector<Target> targets;
    int status;
    int boxes;
  } rows[] = {
      {"nothing to do", {}, kExitRewritten, 0},
      {"one failure", {Failing(std::errc::io_error)}, kExitReported, 1},
      {"many failures",
       {Failing(std::errc::io_error),
        {[missing] { return missing; }},
        Failing(std::errc::value_too_large)},
       kExitReported,
       1},
      {"every failure a broken pipe",
       {Failing(std::errc::broken_pipe), Failing(std::errc::broken_pipe)},
       kExitReported,
       0},
      {"a broken pipe and another failure",
       {Failing(std::errc::broken_pipe), Failing(std::errc::io_error)},
       kExitReported,
       1},
  };
  for (const auto& row : rows) {
    int boxes = 0;
    // The namespace is needed here: inside a fixture a plain Run would find the private member of
    // testing::Test first.
    const int status = png2jpg::Run(
        {}, [&](Settings&) { return row.targets; }, [&](bool) { ++boxes; });
    EXPECT_EQ(status, row.status) << row.what;
    EXPECT_EQ(boxes, row.boxes) << row.what;
  }
}

// The exception comes before there is any target, and Run must catch it and count it as a failure
// rather than let it out.
TEST_F(RunTest, TargetsThatCannotBeHadFailIntoTheBox) {
  int boxes = 0;
  const int status = png2jpg::Run(
      {},
      [](Settings&) -> std::vector<Target> {
        throw std::invalid_argument("bad command line");
      },
      [&](bool) { ++boxes; });
  EXPECT_EQ(status, kExitReported);
  EXPECT_EQ(boxes, 1);
}

// The page can be read and its path can be had, but the root folder is never created. The run must
// fail with the page as it was, not go on without the root.
TEST_F(RunTest, WithoutItsRootNothingIsRewritten) {
  const std::string page = "<img src=\"/a.png\"> b.png";
  const auto path = Put("p.htm", page);
  Put("a.jpg", "");
  Settings settings;
  settings.rules.only_existing = true;
  settings.root_path = Utf8(dir_ / "missing");
  int boxes = 0;
  const int status = png2jpg::Run(
      settings,
      [&](Settings&) {
        return std::vector<Target>{{[&] { return Utf8(path); }}};
      },
      [&](bool) { ++boxes; });
  EXPECT_EQ(status, kExitReported);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(Get(path), page);
}

TEST_F(RunTest, RewritesEachTargetInOrder) {
  const auto first = Put("a.htm", "a.png");
  const auto folder = dir_ / "site";
  std::filesystem::create_directory(folder);
  Put("site/b.css", "b.png");
  int boxes = 0;
  // The second target is a folder: b.css is named by no target and is reached only through it.
  const int status = png2jpg::Run(
      {},
      [&](Settings&) {
        return std::vector<Target>{{[&] { return Utf8(first); }},
                                   {[&] { return Utf8(folder); }}};
      },
      [&](bool) { ++boxes; });
  EXPECT_EQ(status, kExitRewritten);
  EXPECT_EQ(boxes, 0);
  EXPECT_EQ(Get(first), "a.jpg");
  EXPECT_EQ(Get(folder / "b.css"), "b.jpg");
}

}  // namespace
}  // namespace png2jpg
