#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "os/file-posix.h"

namespace png2jpg {
namespace {

int OpenAt(int folder, const std::string& name, int flags) {
  for (;;) {
    const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

ObjectId IdOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;
  ~PosixFolder() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  std::string PathOf(const std::string& name) const override {
    return Join(path_, name);
  }

  ObjectId Id() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowLastError("fstat", path_);
    return IdOf(st);
  }

  std::vector<Entry> Entries() override {
    // A description of its own, read from the start: fdopendir takes it.
    const int copy = OpenAt(fd_, ".", O_RDONLY | O_DIRECTORY);
    if (copy < 0) ThrowLastError("openat", path_);
    DIR* const dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int error = errno;
      ::close(copy);
      ThrowFailure({error, std::generic_category()}, "fdopendir", path_);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* const entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({name, Kind(*entry), name.front() == '.'});
    }
    if (errno != 0) ThrowLastError("readdir", path_);
    // std::string compares its chars as unsigned: byte order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  std::unique_ptr<Folder> OpenFolder(const std::string& name) override {
    const std::string path = Join(path_, name);
    const int fd = OpenAt(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) ThrowLastError("openat", path);
    return std::make_unique<PosixFolder>(fd, path);
  }

  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    const std::string path = Join(path_, name);
    // O_NOFOLLOW: a link put in the file's place is refused.
    const int fd = OpenForReadingAt(fd_, name.c_str(), O_NOFOLLOW);
    if (fd < 0) ThrowLastError("openat", path);
    return AdoptFile(fd, path);
  }

  // Asked of the folder's listing, read once for each folder asked about:
  // a site names many files of few folders.
  bool HoldsRegularFile(const std::string& relative) override {
    const std::size_t slash = relative.find_last_of('/');
    const std::string name =
        slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string folder =
        slash == std::string::npos ? "." : relative.substr(0, slash + 1);
    {
      const std::shared_lock lock(listings_mutex_);
      const auto listed = listings_.find(folder);
      if (listed != listings_.end()) return listed->second.contains(name);
    }
    // Read outside the lock; the first listing kept is the one every later
    // question gets.
    std::unordered_set<std::string> names = RegularFilesIn(folder);
    const std::unique_lock lock(listings_mutex_);
    return listings_.emplace(folder, std::move(names))
        .first->second.contains(name);
  }

  std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                        const ObjectId& expected) override {
    const std::string path = Join(path_, name);
    const int fd = OpenAt(fd_, name, O_RDWR | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) ThrowLastError("openat", path);
    std::unique_ptr<File> file = AdoptFile(fd, path);
    if (!(file->Id() == expected)) ThrowReplaced("openat", path);
    return file;
  }

  std::unique_ptr<Folder> OpenParent(const std::string& path,
                                     const ObjectId& expected) override {
    const int fd = OpenAt(fd_, "..", O_RDONLY | O_DIRECTORY);
    if (fd < 0) ThrowLastError("openat", path);
    auto parent = std::make_unique<PosixFolder>(fd, path);
    if (!(parent->Id() == expected)) ThrowReplaced("openat", path);
    return parent;
  }

  std::unique_ptr<Folder> ReopenFolder(const std::string& name,
                                       const ObjectId& expected) override {
    std::unique_ptr<Folder> folder = OpenFolder(name);
    if (!(folder->Id() == expected)) ThrowReplaced("openat", folder->path());
    return folder;
  }

 private:
  // What the entry is, without following it: the kind that readdir
  // gives, or where it gives none, the entry's own status.
  EntryKind Kind(const dirent& entry) const {
    switch (entry.d_type) {
      case DT_REG:
        return EntryKind::kFile;
      case DT_DIR:
        return EntryKind::kFolder;
      case DT_UNKNOWN:
        break;
      default:
        return EntryKind::kOther;
    }
    struct stat st {};
    if (::fstatat(fd_, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ThrowLastError("fstatat", Join(path_, entry.d_name));
    }
    return KindOf(st.st_mode);
  }

  // The names of the regular files (or links to them) in the folder at
  // `relative`; none where it cannot be read.
  std::unordered_set<std::string> RegularFilesIn(const std::string& relative) {
    std::unordered_set<std::string> names;
    const int fd = OpenAt(fd_, relative, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return names;
    DIR* const dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return names;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    while (const dirent* const entry = ::readdir(dir)) {
      struct stat st {};
      const bool regular =
          entry->d_type == DT_REG ||
          ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
           ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 &&
           S_ISREG(st.st_mode));
      if (regular) names.emplace(entry->d_name);
    }
    return names;
  }

  int fd_;
  std::string path_;
  std::shared_mutex listings_mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> listings_;
};

}  // namespace

std::unique_ptr<Folder> OpenFolder(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<PosixFolder>(fd, path);
    if (errno != EINTR) ThrowLastError("open", path);
  }
}

std::unique_ptr<Folder> OpenParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return OpenFolder(".");
  return OpenFolder(slash == 0 ? "/" : path.substr(0, slash));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace png2jpg
