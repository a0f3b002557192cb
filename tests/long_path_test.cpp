#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "os/long_path-win32.h"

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

TEST(ExtendedLengthPathTest, PrefixesEveryFullPath) {
  const std::wstring at_limit = DrivePath(MAX_PATH);
  const std::wstring unc =
      L"\\\\server\\share\\" + DrivePath(MAX_PATH).substr(3);
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"C:\\site\\index.htm", L"\\\\?\\C:\\site\\index.htm"},
      {L"C:\\site\\a.htm.", L"\\\\?\\C:\\site\\a.htm."},
      {L"C:\\site\\aux.htm", L"\\\\?\\C:\\site\\aux.htm"},
      {at_limit, L"\\\\?\\" + at_limit},
      {DrivePath(400), L"\\\\?\\" + DrivePath(400)},
      {unc, L"\\\\?\\UNC\\" + unc.substr(2)},
      {L"\\\\server\\share\\a.htm", L"\\\\?\\UNC\\server\\share\\a.htm"},
      {L"\\\\?\\" + at_limit, L"\\\\?\\" + at_limit},  // already extended
      {L"\\\\.\\" + at_limit, L"\\\\.\\" + at_limit},  // a device path
  };
  for (const auto& [full, expected] : rows) {
    EXPECT_EQ(ExtendedLengthPath(full), expected) << full.size();
  }
}

TEST(FullPathTest, KeepsEveryNameAsItIs) {
  // What GetFullPathNameW drops or turns into a device stays; "." and ".."
  // are resolved, never above the root, and '/' is a separator.
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"C:\\t\\a.html.", L"C:\\t\\a.html."},
      {L"C:\\t\\a.html ", L"C:\\t\\a.html "},
      {L"C:\\t\\sub.\\x.htm", L"C:\\t\\sub.\\x.htm"},
      {L"C:\\t\\sub \\x.htm", L"C:\\t\\sub \\x.htm"},
      {L"C:\\t\\aux.html", L"C:\\t\\aux.html"},
      {L"C:\\t\\CON", L"C:\\t\\CON"},
      {L"C:\\t\\...", L"C:\\t\\..."},
      {L"C:/t//x/./y/../z/", L"C:\\t\\x\\z"},
      {L"C:\\..\\..\\x", L"C:\\x"},
      {L"C:\\", L"C:\\"},
      {L"C:\\t\\..", L"C:\\"},
      {L"\\\\server\\share\\a.\\..\\b.", L"\\\\server\\share\\b."},
      {L"\\\\server\\share\\..\\..", L"\\\\server\\share\\"},
      {L"//server/share/a", L"\\\\server\\share\\a"},
      {L"\\\\?\\C:\\as\\given.\\..", L"\\\\?\\C:\\as\\given.\\.."},
  };
  for (const auto& [path, expected] : rows) {
    EXPECT_EQ(FullPath(path), expected) << path;
  }
  EXPECT_THROW(FullPath(L""), std::system_error);
}

TEST(PathToOpenTest, RelativeAndForwardSlashedPathsAreMadeFull) {
  wchar_t here[MAX_PATH * 4];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, here), 0u);
  std::wstring base = here;
  if (base.back() != L'\\') base += L'\\';
  const std::wstring drive = base.substr(0, 3);  // "C:\"

  // Full, with backslashes, "." and ".." resolved, and prefixed, at any
  // length.
  EXPECT_EQ(PathToOpen(L"index.htm"), L"\\\\?\\" + base + L"index.htm");
  EXPECT_EQ(PathToOpen(L"sub./a.htm."), L"\\\\?\\" + base + L"sub.\\a.htm.");
  EXPECT_EQ(PathToOpen(L"\\nul.htm"), L"\\\\?\\" + drive + L"nul.htm");
  EXPECT_EQ(PathToOpen(drive.substr(0, 2) + L"aux.htm"),
            L"\\\\?\\" + base + L"aux.htm");
  EXPECT_EQ(PathToOpen(L"C:/site/index.htm"), L"\\\\?\\C:\\site\\index.htm");
  const std::wstring name(300, L'n');
  EXPECT_EQ(PathToOpen(L"./sub/../" + name), L"\\\\?\\" + base + name);
  EXPECT_EQ(PathToOpen(L"C:/site/" + name), L"\\\\?\\C:\\site\\" + name);
  EXPECT_EQ(PathToOpen(L"\\\\?\\C:/as/given"), L"\\\\?\\C:/as/given");
}

TEST(IsLiteralNameTest, OnlyNamesAPlainPathKeeps) {
  for (const wchar_t* name :
       {L"a.jpg", L"con0.jpg", L"com10.jpg", L"com.jpg", L"conin", L"comx",
        L"a con.jpg", L"...a", L"x$", L"caf\u00e9.jpg", L" a.jpg"}) {
    EXPECT_TRUE(IsLiteralName(name)) << name;
  }
  for (const wchar_t* name : {L"",          L".",          L"..",
                              L"img.",      L"a.jpg ",     L"a.jpg.",
                              L"a\\b.jpg",  L"a:b.jpg",    L"a*.jpg",
                              L"a?.jpg",    L"a\".jpg",    L"a<.jpg",
                              L"a>.jpg",    L"a|.jpg",     L"a\tb.jpg",
                              L"con",       L"CON.jpg",    L"Nul.tar.gz",
                              L"aux",       L"prn.jpg",    L"COM1.jpg",
                              L"com9",      L"com0.jpg",   L"lpt0",
                              L"lpt1.jpg",  L"LPT9",       L"com\u00b9.jpg",
                              L"lpt\u00b3", L"conin$.jpg", L"CONOUT$",
                              L"con .jpg"}) {
    EXPECT_FALSE(IsLiteralName(name)) << name;
  }
}

TEST(NamesAFileOrFolderTest, AsksInTheFormThatOpensAtAnyLength) {
  // A path is found only in its "\\?\" form, as real Windows finds one
  // of MAX_PATH characters or more where long paths are not switched on,
  // and as only that form finds "a.htm." or "aux.htm". (Wine finds a long
  // path either way, so only a stand-in shows the difference.)
  const std::wstring first = DrivePath(300) + L".htm";
  const std::wstring second = DrivePath(320) + L".htm";
  const auto attributes_of = [&](const wchar_t* name) -> std::uint32_t {
    const std::wstring asked = name;
    if (asked == L"\\\\?\\" + first || asked == L"\\\\?\\" + second ||
        asked == L"\\\\?\\C:\\short.htm") {
      return FILE_ATTRIBUTE_NORMAL;
    }
    if (asked == L"\\\\?\\C:\\site") return FILE_ATTRIBUTE_DIRECTORY;
    return INVALID_FILE_ATTRIBUTES;
  };
  const auto names_a_file = [&](const std::wstring& path) {
    return NamesAFileOrFolder(path, attributes_of);
  };
  EXPECT_TRUE(names_a_file(first));
  EXPECT_TRUE(names_a_file(L"C:\\short.htm"));
  EXPECT_TRUE(names_a_file(L"C:\\site"));
  EXPECT_FALSE(names_a_file(L"C:\\missing.htm"));
  EXPECT_FALSE(names_a_file(L""));
  // A drop of two long paths is two paths, not one.
  const std::vector<std::wstring> both = {first, second};
  EXPECT_EQ(
      TargetPaths(L"\"" + first + L"\" \"" + second + L"\"", names_a_file),
      both);
}

}  // namespace
}  // namespace png2jpg
