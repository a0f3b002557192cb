#include <windows.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "os/file-win32.h"
#include "os/long_path-win32.h"
#include "os/utf16-win32.h"

namespace png2jpg {
namespace {

// Windows has no calls relative to an open folder, so a folder keeps its
// full path and each call is given the form that opens at any length.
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

EntryKind KindOf(DWORD attributes) {
  // Junctions, symbolic links and every other reparse point: not followed.
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
      0) {
    return EntryKind::kOther;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  return EntryKind::kFile;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a reparse point put in the entry's place
// is opened itself, and then refused, rather than followed.
HANDLE Open(const std::wstring& full, DWORD access, DWORD share, DWORD flags) {
  return CreateFileW(ExtendedLengthPath(full).c_str(), access, share, nullptr,
                     OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// FindClose is WINAPI, which is not the C++ calling convention on i686.
struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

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
      // As Explorer, which does not show them by default.
      const bool hidden =
          name.front() == L'.' ||
          (data.dwFileAttributes &
           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
      entries.push_back(
          {Utf8FromUtf16(name), KindOf(data.dwFileAttributes), hidden});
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

  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    const std::string path = Join(path_, name);
    // Others may go on reading and writing it meanwhile.
    const HANDLE handle =
        Open(Child(full_, Utf16FromUtf8(name)), GENERIC_READ,
             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
             FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
    return Regular(AdoptFile(handle, path), handle);
  }

  bool HoldsRegularFile(const std::string& relative) override {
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

  bool AskHoldsRegularFile(const std::string& relative) const {
    // A name that cannot be a path (not UTF-8, say) names no file.
    std::wstring wide;
    if (relative.empty() || !TryUtf16FromUtf8(relative, wide)) return false;
    const std::wstring given = Child(full_, wide);
    std::wstring full(given.size() + MAX_PATH, L'\0');
    const DWORD size = GetFullPathNameW(
        given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (size == 0 || size >= full.size()) return false;
    full.resize(size);
    const DWORD attributes =
        GetFileAttributesW(ExtendedLengthPath(full).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                        const ObjectId& expected) override {
    const std::string path = Join(path_, name);
    // As for a named file: others may read it, nobody may write it.
    const HANDLE handle =
        Open(Child(full_, Utf16FromUtf8(name)), GENERIC_READ | GENERIC_WRITE,
             FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
    std::unique_ptr<File> file = Regular(AdoptFile(handle, path), handle);
    if (!(file->Id() == expected)) ThrowReplaced("CreateFileW", path);
    return file;
  }

 private:
  // A reparse point opened in a file's place is refused.
  static std::unique_ptr<File> Regular(std::unique_ptr<File> file,
                                       HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
      ThrowLastError("GetFileInformationByHandle", file->path());
    }
    if (KindOf(info.dwFileAttributes) != EntryKind::kFile) {
      ThrowFailure({ERROR_CANT_ACCESS_FILE, std::system_category()},
                   "CreateFileW", file->path());
    }
    return file;
  }

  HANDLE handle_;
  std::wstring full_;
  std::string path_;
  std::shared_mutex known_mutex_;
  std::unordered_map<std::string, bool> known_;  // HoldsRegularFile's answers
};

// The folder at `full`, refused unless it is a folder itself, not a
// reparse point.
std::unique_ptr<Folder> OpenFolderAt(std::wstring full, std::string path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder at all; others may
  // go on doing anything in it.
  const HANDLE handle =
      Open(full, FILE_READ_ATTRIBUTES,
           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
           FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  auto folder = std::make_unique<Win32Folder>(handle, std::move(full), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    ThrowLastError("GetFileInformationByHandle", path);
  }
  if (KindOf(info.dwFileAttributes) != EntryKind::kFolder) {
    ThrowFailure({ERROR_DIRECTORY, std::system_category()}, "CreateFileW",
                 path);
  }
  return folder;
}

std::unique_ptr<Folder> Win32Folder::OpenFolder(const std::string& name) {
  return OpenFolderAt(Child(full_, Utf16FromUtf8(name)), Join(path_, name));
}

// No ".." relative to a handle: the folder at its full path but the last
// name, kept with the separator before it (a drive's root needs that). Where
// this one was moved meanwhile, that is another folder, and refused.
std::unique_ptr<Folder> Win32Folder::OpenParent(const std::string& path,
                                                const ObjectId& expected) {
  const std::size_t last = full_.find_last_not_of(L"\\/");
  const std::size_t separator = full_.find_last_of(L"\\/", last);
  std::unique_ptr<Folder> parent =
      OpenFolderAt(full_.substr(0, separator + 1), path);
  if (!(parent->Id() == expected)) ThrowReplaced("CreateFileW", path);
  return parent;
}

}  // namespace

std::unique_ptr<Folder> OpenFolder(const std::string& path) {
  return OpenFolderAt(FullPath(Utf16FromUtf8(path)), path);
}

std::unique_ptr<Folder> OpenParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return OpenFolder(".");
  // "C:\a.htm": the folder is "C:\", not the drive's current folder "C:".
  return OpenFolder(path.substr(0, slash + 1));
}

bool IsFolder(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes =
      GetFileAttributesW(PathToOpen(Utf16FromUtf8(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace png2jpg
