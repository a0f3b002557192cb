/*
 * Checks how Windows folder entries are classified, named and opened. The first tests feed
 * attribute bits, reparse tags and UTF-16 names straight to FoundEntry, without touching the disk.
 * The fixture's tests build real trees through "\\?\" paths, then open them with OpenFolder and
 * look at them through the Folder interface. Each file in the opening test holds its own name as
 * its content, so a lookup that lands on a neighbour shows up as wrong bytes.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "os/dir-win32.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/long_path-win32.h"
#include "os/utf16-win32.h"
#include "rewrite/rewrite.h"
#include "temp_dir.h"

namespace png2jpg {
namespace {

namespace fs = std::filesystem;

// The reparse attribute alone doesn't settle the kind; the tag does. With the same kFolder |
// kReparse bits, a symlink tag expects kLink, while a cloud tag falls back to the directory bit
// and expects kFolder.
TEST(FoundEntryTest, KindAndHiddenByAttributesAndReparseTag) {
  constexpr std::uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr std::uint32_t kFolder = FILE_ATTRIBUTE_DIRECTORY;
  const struct {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    EntryKind kind;
    bool hidden;
  } rows[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::kFile, false},
      {"folder", kFolder, 0, EntryKind::kFolder, false},
      // Explorer shows what is marked system only.
      {"system file", FILE_ATTRIBUTE_SYSTEM, 0, EntryKind::kFile, false},
      {"system folder", kFolder | FILE_ATTRIBUTE_SYSTEM, 0, EntryKind::kFolder,
       false},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, 0, EntryKind::kFile, true},
      {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0,
       EntryKind::kFile, true},
      // Links, never followed.
      {"junction", kFolder | kReparse, IO_REPARSE_TAG_MOUNT_POINT,
       EntryKind::kLink, false},
      {"folder link", kFolder | kReparse, IO_REPARSE_TAG_SYMLINK,
       EntryKind::kLink, false},
      {"file link", kReparse, IO_REPARSE_TAG_SYMLINK, EntryKind::kLink, false},
      {"WSL link", kReparse, 0xA000001D, EntryKind::kLink, false},
      // What WSL keeps as reparse points for a socket and a FIFO.
      {"socket", kReparse, IO_REPARSE_TAG_AF_UNIX, EntryKind::kOther, false},
      {"FIFO", kReparse, 0x80000024, EntryKind::kOther, false},
      // Files and folders to the user.
      {"deduplicated file", kReparse, IO_REPARSE_TAG_DEDUP, EntryKind::kFile,
       false},
      {"cloud file", kReparse, IO_REPARSE_TAG_CLOUD_1, EntryKind::kFile, false},
      {"cloud folder", kFolder | kReparse, IO_REPARSE_TAG_CLOUD_1,
       EntryKind::kFolder, false},
      {"device", FILE_ATTRIBUTE_DEVICE, 0, EntryKind::kOther, false},
  };
  for (const auto& row : rows) {
    // The name has no leading dot, so hidden can come only from the attributes in the row.
    const Entry entry = FoundEntry(L"name", row.attributes, row.tag);
    EXPECT_EQ(entry.kind, row.kind) << row.what;
    EXPECT_EQ(entry.hidden, row.hidden) << row.what;
  }
  // A leading dot hides an entry even when FILE_ATTRIBUTE_HIDDEN is not set.
  EXPECT_TRUE(FoundEntry(L".git", kFolder, 0).hidden);
}

TEST(FoundEntryTest, NameWithoutUtf8FormIsKeptToFailAlone) {
  // An unpaired surrogate is legal in a file name but has no valid UTF-8 form. 0xD800 is expected
  // as the three bytes ED A0 80, which Utf16FromUtf8 then refuses.
  const std::wstring lone = L"a\xd800.htm";
  const Entry entry = FoundEntry(lone, FILE_ATTRIBUTE_ARCHIVE, 0);
  EXPECT_EQ(entry.kind, EntryKind::kFile);
  EXPECT_EQ(entry.name, "a\xed\xa0\x80.htm");
  EXPECT_THROW(Utf16FromUtf8(entry.name), std::system_error);
  // U+1F600 is a surrogate pair in a Windows wchar_t string; it must become one four-byte
  // sequence, not two three-byte ones.
  EXPECT_EQ(FoundEntry(L"caf\u00e9 \U0001f600", 0, 0).name,
            "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// A folder whose files are made and read by their "\\?\" paths, so that
// names a plain path would change are the names they have.
class Win32FolderTest : public TempDirTest {
 protected:
  // std::filesystem reaches these names by plain paths, so they are
  // removed here first.
  void TearDown() override {
    RemoveLiterally(ExtendedLengthPath(dir_.wstring()));
    TempDirTest::TearDown();
  }

  // Deletes depth first, because RemoveDirectoryW removes only empty folders. A folder that can't
  // be listed is left as it is.
  static void RemoveLiterally(const std::wstring& folder) {
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring name = data.cFileName;
      // The search also lists the folder itself and its parent, which must not be deleted;
      // continue still runs FindNextFileW in the loop condition.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveLiterally(path);
        RemoveDirectoryW(path.c_str());
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    // Closed before returning, since the caller removes this folder next and an open search handle
    // would hold it.
    FindClose(find);
  }

  // The prefix turns off path normalization, so a trailing dot or space survives and "CON" is no
  // device. It also means that separators must be backslashes.
  fs::path Literal(const std::wstring& name) const {
    return fs::path(ExtendedLengthPath(dir_.wstring() + L"\\" + name));
  }

  void PutLiterally(const std::wstring& name, const std::string& bytes) {
    const fs::path path = Literal(name);
    fs::create_directories(path.parent_path());
    // CREATE_NEW fails if the file exists, so two names that collapsed into one would be caught
    // here. Share mode 0 keeps others out until the handle is closed.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                          &put, nullptr));
    CloseHandle(file);
  }

  static std::string Read(File& file) {
    // Sized from the file's length first, so a short read fails the expectation below.
    std::string bytes(static_cast<std::size_t>(file.Length()), '\0');
    EXPECT_EQ(ReadFull(file, 0, bytes.data(), bytes.size()), bytes.size());
    return bytes;
  }
};

TEST_F(Win32FolderTest, OpensEachEntryByItsOwnName) {
  // "a.html", "a.html." and "a.html " would all be one file by plain paths, as would the folders
  // "sub" and "sub.".
  const std::vector<std::wstring> names = {
      L"a.html", L"a.html.",     L"a.html ",    L"CON",       L"aux.html",
      L"conin$", L"sub.\\x.htm", L"sub\\x.htm", L"nul\\x.htm"};
  for (const std::wstring& name : names)
    PutLiterally(name, Utf8FromUtf16(name));
  const std::unique_ptr<Folder> folder =
      OpenFolder(Utf8FromUtf16(dir_.wstring()));
  std::vector<std::string> seen;
  for (const Entry& entry : folder->Entries()) {
    seen.push_back(entry.name);
    if (entry.kind == EntryKind::kFile) {
      EXPECT_EQ(Read(*folder->OpenForReading(entry.name)), entry.name);
      // This handle stays open while the file is reopened for update, so both must be able to
      // exist at once; its Id ties the second open to the same file.
      const std::unique_ptr<File> file = folder->OpenForReading(entry.name);
      EXPECT_EQ(Read(*folder->ReopenForUpdate(entry.name, file->Id())),
                entry.name);
    } else {
      ASSERT_EQ(entry.kind, EntryKind::kFolder) << entry.name;
      const std::unique_ptr<Folder> inner = folder->OpenFolder(entry.name);
      EXPECT_EQ(Read(*inner->OpenForReading("x.htm")), entry.name + "\\x.htm");
    }
  }
  // Entries are expected in byte order: capitals before small letters, and after "a.html" the
  // space (0x20) before the dot (0x2E).
  const std::vector<std::string> expected = {"CON",     "a.html",   "a.html ",
                                             "a.html.", "aux.html", "conin$",
                                             "nul",     "sub",      "sub."};
  EXPECT_EQ(seen, expected);
  EXPECT_THROW(folder->OpenForReading("a\xed\xa0\x80.htm"), std::system_error);
}

TEST_F(Win32FolderTest, HoldsOnlyRegularFilesByTheirLiteralNames) {
  for (const wchar_t* name :
       {L"site\\a.jpg", L"site\\img\\in.jpg", L"site\\aux.jpg", L"above.jpg"}) {
    PutLiterally(name, "\xff\xd8");
  }
  const std::unique_ptr<Folder> site =
      OpenFolder(Utf8FromUtf16(dir_.wstring() + L"\\site"));
  // Only "/" separates, and empty and "." parts drop out. kWithin still lets ".." climb out of the
  // folder: "img/../../above.jpg" ends at the file beside site.
  for (const char* name : {"a.jpg", "img/in.jpg", "./img//../a.jpg",
                           "../above.jpg", "img/../../above.jpg"}) {
    EXPECT_TRUE(site->HoldsRegularFile(name, Folder::Reach::kWithin)) << name;
  }
  // "aux.jpg" exists on disk and is refused all the same, as a device name. "a.jpg." and "a*.jpg"
  // must not match a.jpg by trimming or wildcard, and the invalid UTF-8 name yields false rather
  // than an exception.
  for (const char* name :
       {"", "img", "img/", "missing.jpg", "img/in.jpg/..", "..\\above.jpg",
        "img\\..\\..\\above.jpg", "img\\in.jpg", "img./in.jpg", "img /in.jpg",
        "a.jpg.", "a.jpg ", "a.jpg:stream", "con.jpg", "aux.jpg", "img/CONOUT$",
        "a*.jpg", "\xff.jpg"}) {
    EXPECT_FALSE(site->HoldsRegularFile(name, Folder::Reach::kWithin)) << name;
  }
}

}  // namespace
}  // namespace png2jpg
