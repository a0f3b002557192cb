#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>

#include "rewrite/long_path-win32.h"

namespace png2jpg {
namespace {

// A full path on drive C: of exactly `size` characters.
std::wstring DrivePath(std::size_t size) {
  std::wstring path = L"C:\\";
  while (path.size() < size) path += L"d\\";
  path.resize(size, L'x');
  path.back() = L'y';
  return path;
}

TEST(ExtendedLengthPathTest, PrefixesOnlyWhatTheClassicApiRefuses) {
  const std::wstring at_limit = DrivePath(MAX_PATH);
  const std::wstring below = DrivePath(MAX_PATH - 1);
  const std::wstring unc =
      L"\\\\server\\share\\" + DrivePath(MAX_PATH).substr(3);
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"C:\\site\\index.htm", L"C:\\site\\index.htm"},
      {below, below},  // 259 characters and the NUL: still classic
      {at_limit, L"\\\\?\\" + at_limit},
      {DrivePath(400), L"\\\\?\\" + DrivePath(400)},
      {unc, L"\\\\?\\UNC\\" + unc.substr(2)},
      {L"\\\\server\\share\\a.htm", L"\\\\server\\share\\a.htm"},
      {L"\\\\?\\" + at_limit, L"\\\\?\\" + at_limit},  // already extended
      {L"\\\\.\\" + at_limit, L"\\\\.\\" + at_limit},  // a device path
  };
  for (const auto& [full, expected] : rows) {
    EXPECT_EQ(ExtendedLengthPath(full), expected) << full.size();
  }
}

TEST(PathToOpenTest, RelativeAndForwardSlashedPathsAreMadeFull) {
  wchar_t here[MAX_PATH * 4];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, here), 0u);
  std::wstring base = here;
  if (base.back() != L'\\') base += L'\\';

  // Short: as given, for the classic API.
  EXPECT_EQ(PathToOpen(L"index.htm"), L"index.htm");
  EXPECT_EQ(PathToOpen(L"C:/site/index.htm"), L"C:/site/index.htm");
  // Long: full, with backslashes, "." and ".." resolved, and prefixed.
  const std::wstring name(300, L'n');
  EXPECT_EQ(PathToOpen(L"./sub/../" + name), L"\\\\?\\" + base + name);
  EXPECT_EQ(PathToOpen(L"C:/site/" + name), L"\\\\?\\C:\\site\\" + name);
  EXPECT_EQ(PathToOpen(L"\\\\?\\C:/as/given"), L"\\\\?\\C:/as/given");
}

}  // namespace
}  // namespace png2jpg
