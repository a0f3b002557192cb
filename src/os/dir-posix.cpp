#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "os/file-posix.h"
#include "os/listings-posix.h"
#include "os/new_file-posix.h"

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

// The listing of the folder open at `fd` (-1: none), which it closes;
// null where there is none.
class Listing {
 public:
  explicit Listing(int fd) : dir_(fd < 0 ? nullptr : ::fdopendir(fd)) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// The names of `path` between its '/', last first, empty ones left out.
std::vector<std::string> NamesLastFirst(std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t end = path.size(); end > 0;) {
    const std::size_t slash = path.find_last_of('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (start < end) names.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return names;
}

// A path followed from the folder `top` as the system follows it, but never
// out of `top`: each name is looked at without following it, a symbolic link
// is read and its target followed in its place, from the folder that holds
// it, and a target that begins with '/' or climbs above `top` leads
// nowhere. Each folder on the way is opened without following a link, so
// that one put in its place meanwhile is refused too.
class Beneath {
 public:
  enum class Goal { kFolder, kRegularFile };

  explicit Beneath(int top) : top_(top) {}
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;
  ~Beneath() {
    for (const int fd : way_) ::close(fd);
  }

  // The folder reached (opened with O_PATH below `top`), and the names from
  // `top` down to it, none of them a link.
  int at() const { return way_.empty() ? top_ : way_.back(); }
  const std::vector<std::string>& names() const { return names_; }

  // Follows `path` ('/' between its names) from the folder reached: to a
  // folder, which is reached then, or to a regular file. Whether it leads
  // there.
  bool Follow(std::string_view path, Goal goal) {
    std::vector<std::string> ahead = NamesLastFirst(path);
    while (!ahead.empty()) {
      const std::string name = std::move(ahead.back());
      ahead.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        if (way_.empty()) return false;
        ::close(way_.back());
        way_.pop_back();
        names_.pop_back();
        continue;
      }
      struct stat st {};
      if (::fstatat(at(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t size =
            ::readlinkat(at(), name.c_str(), target.data(), target.size());
        if (size <= 0 || static_cast<std::size_t>(size) >= target.size() ||
            target.front() == '/' || ++links_ > kMostLinks) {
          return false;
        }
        target.resize(static_cast<std::size_t>(size));
        for (std::string& next : NamesLastFirst(target)) {
          ahead.push_back(std::move(next));
        }
        continue;
      }
      if (ahead.empty() && goal == Goal::kRegularFile) {
        return S_ISREG(st.st_mode);
      }
      if (!S_ISDIR(st.st_mode)) return false;
      // O_PATH: a folder that may be passed through but not listed is
      // passed, as the system passes it.
      const int fd = OpenAt(at(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (fd < 0) return false;
      way_.push_back(fd);
      names_.push_back(name);
    }
    return goal == Goal::kFolder;
  }

 private:
  // As many links as the system follows in one path.
  static constexpr int kMostLinks = 40;

  int top_;
  std::vector<int> way_;
  std::vector<std::string> names_;
  int links_ = 0;
};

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
      const std::optional<EntryKind> kind = Kind(*entry);
      // Gone since the folder was read: as if it had been listed a moment
      // later.
      if (!kind) continue;
      entries.push_back({name, *kind, name.front() == '.'});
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

  std::optional<EntryKind> KindOfEntry(const std::string& name) override {
    const std::optional<struct stat> st = StatOfEntry(name);
    if (!st) return std::nullopt;
    return KindOf(st->st_mode);
  }

  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    std::unique_ptr<File> file = TryOpenForReading(name);
    if (file == nullptr) {
      ThrowFailure({EWOULDBLOCK, std::generic_category()}, "openat",
                   Join(path_, name));
    }
    return file;
  }

  std::unique_ptr<File> TryOpenForReading(const std::string& name) override {
    const std::string path = Join(path_, name);
    // O_NOFOLLOW: a link put in the file's place is refused.
    const int fd = OpenForReadingAt(fd_, name.c_str(), O_NOFOLLOW);
    if (fd < 0 && errno == EWOULDBLOCK) return nullptr;
    if (fd < 0) ThrowLastError("openat", path);
    return AdoptFile(fd, path);
  }

  std::optional<ObjectId> IdOfEntry(const std::string& name) override {
    const std::optional<struct stat> st = StatOfEntry(name);
    if (!st) return std::nullopt;
    return IdOf(*st);
  }

  // Asked of the folder's listing, read once for each folder asked about:
  // a site names many files of few folders.
  bool HoldsRegularFile(const std::string& relative, Reach reach) override {
    const std::string_view path = relative;
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string_view folder =
        slash == std::string_view::npos ? "." : path.substr(0, slash + 1);
    if (reach == Reach::kWithin) {
      return listings_[1].Holds(folder, name, [&](const std::string& at) {
        return RegularFilesWithin(at);
      });
    }
    return listings_[0].Holds(folder, name, [&](const std::string& at) {
      return RegularFilesIn(at);
    });
  }

  void CheckMayWrite(const std::string& name) override {
    // As the effective user, as an open would be judged; a link in the
    // file's place is not followed, as the walk's opens follow none.
    if (::faccessat(fd_, name.c_str(), W_OK,
                    AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      ThrowLastError("faccessat", Join(path_, name));
    }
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

  std::unique_ptr<File> CreateNewFile(const std::string& name) override {
    return CreateNewFileAt(fd_, name, PathOf(name));
  }

  bool RenameNoReplace(const std::string& from,
                       const std::string& to) override {
    return RenameNoReplaceAt(fd_, from, to, PathOf(to));
  }

  void RemoveFile(const std::string& name) override {
    RemoveFileAt(fd_, name, PathOf(name));
  }

 private:
  // The entry `name`, not followed; nothing where there is none.
  std::optional<struct stat> StatOfEntry(const std::string& name) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      ThrowLastError("fstatat", Join(path_, name));
    }
    return st;
  }

  // What the entry is, without following it: the kind that readdir
  // gives, or where it gives none, the entry's own status; nothing where
  // the entry is gone by then.
  std::optional<EntryKind> Kind(const dirent& entry) const {
    switch (entry.d_type) {
      case DT_REG:
        return EntryKind::kFile;
      case DT_DIR:
        return EntryKind::kFolder;
      case DT_LNK:
        return EntryKind::kLink;
      case DT_UNKNOWN:
        break;
      default:
        return EntryKind::kOther;
    }
    struct stat st {};
    if (::fstatat(fd_, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      ThrowLastError("fstatat", Join(path_, entry.d_name));
    }
    return KindOf(st.st_mode);
  }

  // The names of the regular files (or links to them) in the folder at
  // `relative`; none where it cannot be read.
  Names RegularFilesIn(const std::string& relative) {
    Names names;
    const Listing listing(OpenAt(fd_, relative, O_RDONLY | O_DIRECTORY));
    DIR* const dir = listing.get();
    if (dir == nullptr) return names;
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

  // The same, found within this folder (Reach::kWithin): the folder at
  // `relative`, and each link in it, followed by Beneath.
  Names RegularFilesWithin(const std::string& relative) {
    Names names;
    Beneath way(fd_);
    if (!way.Follow(relative, Beneath::Goal::kFolder)) return names;
    const Listing listing(OpenAt(way.at(), ".", O_RDONLY | O_DIRECTORY));
    DIR* const dir = listing.get();
    if (dir == nullptr) return names;
    std::string folder;  // the way there, without links
    for (const std::string& name : way.names()) folder += name + '/';
    while (const dirent* const entry = ::readdir(dir)) {
      struct stat st {};
      const bool told = entry->d_type != DT_UNKNOWN;
      if (!told && ::fstatat(::dirfd(dir), entry->d_name, &st,
                             AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      bool regular = told ? entry->d_type == DT_REG : S_ISREG(st.st_mode);
      if (told ? entry->d_type == DT_LNK : S_ISLNK(st.st_mode)) {
        regular = Beneath(fd_).Follow(folder + entry->d_name,
                                      Beneath::Goal::kRegularFile);
      }
      if (regular) names.emplace(entry->d_name);
    }
    return names;
  }

  int fd_;
  std::string path_;
  // HoldsRegularFile's listings, kept per folder asked about: of
  // Reach::kAnywhere, then of Reach::kWithin.
  Listings listings_[2];
};

}  // namespace

std::string_view PathSeparators() { return "/"; }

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

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> real(
      ::realpath(path.c_str(), nullptr), std::free);
  if (real == nullptr) ThrowLastError("realpath", path);
  return real.get();
}

std::optional<std::string> AbsolutePathIn(const std::string& folder,
                                          const std::string& name) {
  std::string path = Join(folder, name);
  // Refused by every call that takes a path, realpath's result included.
  if (path.size() >= PATH_MAX) return std::nullopt;
  return path;
}

}  // namespace png2jpg
