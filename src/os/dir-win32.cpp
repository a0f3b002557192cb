#include "os/dir-win32.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "os/error.h"
#include "os/file-win32.h"
#include "os/long_path-win32.h"
#include "os/new_file-win32.h"
#include "os/utf16-win32.h"

namespace png2jpg {
namespace {

// The reparse tags of WSL's sockets, FIFOs, character and block devices;
// the headers name only the first (IO_REPARSE_TAG_AF_UNIX).
constexpr std::uint32_t kWslSpecialTags[] = {0x80000023, 0x80000024, 0x80000025,
                                             0x80000026};

// Windows has no calls relative to an open folder, so a folder keeps its
// full path and each call is given the form that Windows takes literally
// and opens at any length: a name that ends in a dot or a blank, or that
// is a device's, opens that entry and no other.
std::wstring Child(const std::wstring& folder, std::wstring_view name) {
  std::wstring child = folder;
  if (child.back() != L'\\' && child.back() != L'/') child += L'\\';
  child += name;
  return child;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') {
    return folder + name;
  }
  return folder + '\\' + name;
}

HANDLE OpenAt(const std::wstring& full, DWORD access, DWORD share,
              DWORD flags) {
  return CreateFileW(ExtendedLengthPath(full).c_str(), access, share, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// What the handle has open: the attributes and the reparse tag, as KindOf
// reads them, and whether it is a reparse point.
EntryKind KindOfHandle(HANDLE handle, const std::string& path,
                       bool& reparse_point) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                    sizeof info)) {
    ThrowLastError("GetFileInformationByHandleEx", path);
  }
  reparse_point = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return KindOf(info.FileAttributes, info.ReparseTag);
}

// What the entry at `full` is, as its folder lists it (so a link there is
// not followed); nothing where there is none, or it cannot be seen.
std::optional<EntryKind> KindOfEntryAt(const std::wstring& full) {
  WIN32_FIND_DATAW data{};
  const HANDLE find =
      FindFirstFileExW(ExtendedLengthPath(full).c_str(), FindExInfoBasic, &data,
                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  return KindOf(data.dwFileAttributes, data.dwReserved0);
}

// The regular file at `full`. What is there is opened itself first, a
// reparse point included, not followed: a link is refused, and any other
// reparse point is opened again through the filter that gives its
// contents, if it is still the same file.
std::unique_ptr<File> OpenRegular(const std::wstring& full,
                                  const std::string& path, DWORD access,
                                  DWORD share) {
  const HANDLE handle =
      OpenAt(full, access, share,
             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  std::unique_ptr<File> file = AdoptFile(handle, path);
  bool reparse_point = false;
  if (KindOfHandle(handle, path, reparse_point) != EntryKind::kFile) {
    ThrowFailure({ERROR_CANT_ACCESS_FILE, std::system_category()},
                 "CreateFileW", path);
  }
  if (!reparse_point) return file;
  const ObjectId id = file->Id();
  // Closed first: its sharing could refuse the second open.
  file->Close();
  const HANDLE through = OpenAt(full, access, share, FILE_ATTRIBUTE_NORMAL);
  if (through == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  file = AdoptFile(through, path);
  if (!(file->Id() == id)) ThrowReplaced("CreateFileW", path);
  return file;
}

// FindClose is WINAPI, which is not the C++ calling convention on i686.
struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

// Where the folders that two full paths share end: at a separator of
// both, or at the end of one.
std::size_t SharedEnd(std::wstring_view a, std::wstring_view b) {
  std::size_t shared = 0;
  for (std::size_t at = 0;; ++at) {
    const bool a_ends = at == a.size() || a[at] == L'\\';
    const bool b_ends = at == b.size() || b[at] == L'\\';
    if (a_ends && b_ends) shared = at;
    if (at == a.size() || at == b.size() || a[at] != b[at]) return shared;
  }
}

class Win32Folder final : public Folder {
 public:
  // `full`: the folder's full path.
  Win32Folder(HANDLE handle, std::wstring full, std::string path)
      : handle_(handle), full_(std::move(full)), path_(std::move(path)) {}
  Win32Folder(const Win32Folder&) = delete;
  Win32Folder& operator=(const Win32Folder&) = delete;
  ~Win32Folder() override { CloseHandle(handle_); }

  const std::string& path() const override { return path_; }

  std::string PathOf(const std::string& name) const override {
    return Join(path_, name);
  }

  ObjectId Id() override { return IdOfHandle(handle_, path_); }

  std::vector<Entry> Entries() override {
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(
        ExtendedLengthPath(Child(full_, L"*")).c_str(), FindExInfoBasic, &data,
        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) ThrowLastError("FindFirstFileExW", path_);
    const std::unique_ptr<void, FindCloser> closing(find);
    std::vector<Entry> entries;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.push_back(
          FoundEntry(name, data.dwFileAttributes, data.dwReserved0));
    } while (FindNextFileW(find, &data));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
      ThrowLastError("FindNextFileW", path_);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  std::unique_ptr<Folder> OpenFolder(const std::string& name) override;

  std::unique_ptr<Folder> OpenParent(const std::string& path,
                                     const ObjectId& expected) override;

  std::unique_ptr<Folder> ReopenFolder(const std::string& name,
                                       const ObjectId& expected) override {
    std::unique_ptr<Folder> folder = OpenFolder(name);
    if (!(folder->Id() == expected)) {
      ThrowReplaced("CreateFileW", folder->path());
    }
    return folder;
  }

  std::optional<EntryKind> KindOfEntry(const std::string& name) override {
    return KindOfEntryAt(Child(full_, Utf16FromUtf8(name)));
  }

  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    // Others may go on reading and writing it meanwhile.
    return OpenRegular(Child(full_, Utf16FromUtf8(name)), Join(path_, name),
                       GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }

  // Both reaches are asked alike here, as the system resolves the path.
  bool HoldsRegularFile(const std::string& relative, Reach /*reach*/) override {
    {
      const std::shared_lock lock(known_mutex_);
      const auto known = known_.find(relative);
      if (known != known_.end()) return known->second;
    }
    // Asked outside the lock; the first answer kept is the one every later
    // question gets.
    const bool exists = AskHoldsRegularFile(relative);
    const std::unique_lock lock(known_mutex_);
    return known_.emplace(relative, exists).first->second;
  }

  // Each name is found only as it is: one that a plain path would read as
  // another (a backslash in it, which is a separator there, a trailing dot
  // or blank, a device's name) names no file here, whatever the system
  // would find for it; nor is a link on the way followed, which could lead
  // anywhere.
  bool AskHoldsRegularFile(const std::string& relative) const {
    // A name that cannot be a path (not UTF-8, say) names no file.
    std::wstring wide;
    if (relative.empty() || !TryUtf16FromUtf8(relative, wide)) return false;
    for (std::size_t start = 0; start <= wide.size();) {
      std::size_t end = wide.find(L'/', start);
      if (end == std::wstring::npos) end = wide.size();
      const std::wstring_view name =
          std::wstring_view(wide).substr(start, end - start);
      if (!name.empty() && name != L"." && name != L".." &&
          !IsLiteralName(name)) {
        return false;
      }
      start = end + 1;
    }
    // "." and ".." resolved as names, so ".." leaves the folder it follows
    // even where that is a junction.
    const std::wstring full = FullPath(Child(full_, wide));
    // The folders on the way, from the one shared with this folder, and
    // then the file itself.
    for (std::size_t at = std::min(SharedEnd(full_, full) + 1, full.size());
         at <= full.size(); ++at) {
      if (at != full.size() && full[at] != L'\\') continue;
      const EntryKind expected =
          at == full.size() ? EntryKind::kFile : EntryKind::kFolder;
      if (KindOfEntryAt(full.substr(0, at)) != expected) return false;
    }
    return true;
  }

  // A file marked read-only cannot be opened for writing; the access
  // check of its security is left to the real run's open.
  void CheckMayWrite(const std::string& name) override {
    CheckNotReadOnly(Child(full_, Utf16FromUtf8(name)), Join(path_, name));
  }

  std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                        const ObjectId& expected) override {
    const std::string path = Join(path_, name);
    // As for a named file: others may read it, nobody may write it.
    std::unique_ptr<File> file =
        OpenRegular(Child(full_, Utf16FromUtf8(name)), path,
                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    if (!(file->Id() == expected)) ThrowReplaced("CreateFileW", path);
    return file;
  }

  std::unique_ptr<File> CreateNewFile(const std::string& name) override {
    return CreateNewFileAt(Child(full_, Utf16FromUtf8(name)), PathOf(name));
  }

  bool RenameNoReplace(const std::string& from,
                       const std::string& to) override {
    return RenameNoReplaceAt(Child(full_, Utf16FromUtf8(from)),
                             Child(full_, Utf16FromUtf8(to)), PathOf(to));
  }

  void RemoveFile(const std::string& name) override {
    RemoveFileAt(Child(full_, Utf16FromUtf8(name)), PathOf(name));
  }

 private:
  HANDLE handle_;
  std::wstring full_;
  std::string path_;
  std::shared_mutex known_mutex_;
  std::unordered_map<std::string, bool> known_;  // HoldsRegularFile's answers
};

// The folder at `full`, refused unless it is a folder. A reparse point
// there is opened itself, and so refused if it is a link, unless `follow`:
// the folder that the user named.
std::unique_ptr<Folder> OpenFolderAt(std::wstring full, std::string path,
                                     bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder at all; others may
  // go on doing anything in it.
  const HANDLE handle = OpenAt(
      full, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  auto folder = std::make_unique<Win32Folder>(handle, std::move(full), path);
  bool reparse_point = false;
  if (KindOfHandle(handle, path, reparse_point) != EntryKind::kFolder) {
    ThrowFailure({ERROR_DIRECTORY, std::system_category()}, "CreateFileW",
                 path);
  }
  return folder;
}

std::unique_ptr<Folder> Win32Folder::OpenFolder(const std::string& name) {
  return OpenFolderAt(Child(full_, Utf16FromUtf8(name)), Join(path_, name),
                      false);
}

// No ".." relative to a handle: the folder at its full path but the last
// name, kept with the separator before it (a drive's root needs that). Where
// this one was moved meanwhile, that is another folder, and refused.
std::unique_ptr<Folder> Win32Folder::OpenParent(const std::string& path,
                                                const ObjectId& expected) {
  const std::size_t last = full_.find_last_not_of(L"\\/");
  const std::size_t separator = full_.find_last_of(L"\\/", last);
  // Followed where it is a link: the folder named may be one, and the
  // identity below tells any other folder apart.
  std::unique_ptr<Folder> parent =
      OpenFolderAt(full_.substr(0, separator + 1), path, true);
  if (!(parent->Id() == expected)) ThrowReplaced("CreateFileW", path);
  return parent;
}

}  // namespace

std::string_view PathSeparators() { return "\\/"; }

EntryKind KindOf(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(reparse_tag)) return EntryKind::kLink;
    if (std::find(std::begin(kWslSpecialTags), std::end(kWslSpecialTags),
                  reparse_tag) != std::end(kWslSpecialTags)) {
      return EntryKind::kOther;
    }
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  return EntryKind::kFile;
}

Entry FoundEntry(std::wstring_view name, std::uint32_t attributes,
                 std::uint32_t reparse_tag) {
  const bool hidden = (!name.empty() && name.front() == L'.') ||
                      (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  return {Wtf8FromUtf16(name), KindOf(attributes, reparse_tag), hidden};
}

std::unique_ptr<Folder> OpenFolder(const std::string& path) {
  return OpenFolderAt(FullPath(Utf16FromUtf8(path)), path, true);
}

std::unique_ptr<Folder> OpenParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return OpenFolder(".");
  // "C:\a.htm": the folder is "C:\", not the drive's current folder "C:".
  return OpenFolder(path.substr(0, slash + 1));
}

void SyncNameOf(const std::string& /*path*/) {}

bool IsFolder(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes =
      GetFileAttributesW(PathToOpen(Utf16FromUtf8(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const std::string& path) {
  std::wstring wide;
  if (path.empty() || !TryUtf16FromUtf8(path, wide)) return false;
  const DWORD attributes = GetFileAttributesW(PathToOpen(wide).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string AbsolutePath(const std::string& path) {
  return Utf8FromUtf16(FullPath(Utf16FromUtf8(path)));
}

// A path of any length is taken in its extended form (\\?\).
std::optional<std::string> AbsolutePathIn(const std::string& folder,
                                          const std::string& name) {
  return Join(folder, name);
}

}  // namespace png2jpg
