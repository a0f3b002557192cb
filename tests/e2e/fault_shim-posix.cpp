// A preloaded library that injects faults into the system calls that the
// program makes on one file, for the end-to-end fault table. Settings, from
// the environment:
//   PNG2JPG_FAULT_PATH  the target file, exactly as the program opens it
//                       (a file that a folder walk opens by its name in
//                       the folder: the folder's path, '/', the name)
//   PNG2JPG_FAULT_CALL  open, fstat, pread, pwrite, fdatasync, futimens,
//                       close, openat (PNG2JPG_FAULT_PATH may then name the
//                       file in its folder only), or readdir (of any folder)
//   PNG2JPG_FAULT_MODE  eio:     the call fails with EIO
//                       eintr:   the first such call fails with EINTR
//                       partial: every pread or pwrite moves at most half
//                                of what was asked, and at least one byte
//                       edit-at-end, truncate-at-end, new-version-at-end,
//                       emptied-at-end (pread): when a read first reaches
//                                the end of the file, another program
//                                changes its second byte, cuts it to half
//                                its length, saves kNewVersion in its
//                                place, or empties it, just before
//                       sigterm, sigint, sighup, sigtstp (pwrite): that
//                                signal (SIGTSTP: Ctrl-Z) is sent to the
//                                process just before the first write, as
//                                kill would send it; where
//                                PNG2JPG_FAULT_OPENED names a file, how many
//                                files were opened for reading once it was
//                                sent is written to it
//                       emptied-before-write (pwrite): another program
//                                empties the file just before the first
//                                write, after the read that checked it
//                       cut (pwrite): the first write moves one byte, the
//                                second fails with ENOSPC, the rest work
//                       page-cut (pwrite): a full copy-on-write disk: the
//                                first write longer than a page moves only
//                                up to its first 4 KiB edge, and every write
//                                after it fails with ENOSPC, the mend too;
//                                a write of at most a page is reserved whole
//                       other-writer (pwrite): just before the first write,
//                                another process opens the file by its path
//                                and writes "X" at PNG2JPG_FAULT_OFFSET. If
//                                this one holds a lease, that open waits for
//                                it, and the write comes after; otherwise
//                                the write is done before this one goes on.
//                                The target's close waits for that process.
//                       stopped-before-joined-write (pwrite): just
//                                before the first write of more than one
//                                change, the program is stopped (as by
//                                Ctrl-Z or a frozen container) until
//                                another process, which opens the file by
//                                its path meanwhile, has written "X" at
//                                PNG2JPG_FAULT_OFFSET: under a lease, that
//                                open waits until the kernel takes the
//                                lease away (/proc/sys/fs/lease-break-time)
//                       moved-before-dotdot (openat): just before the
//                                first open of ".." relative to the folder
//                                PNG2JPG_FAULT_PATH, another program moves
//                                that folder to PNG2JPG_FAULT_TO
//                       writeback (fdatasync): a writeback error: the sync
//                                waits 200 ms, as a slow disk's does, then
//                                fails with EIO, and the disk still holds
//                                the bytes the file had when it was first
//                                opened, which the page cache hides until
//                                it is dropped (posix_fadvise
//                                POSIX_FADV_DONTNEED on the file, which puts
//                                them back here)
//                       slow (fdatasync): the sync waits 200 ms, as a
//                                slow disk's does, then syncs
//                       name-edited (openat): just before the file is
//                                opened again for writing, another program
//                                changes its byte at PNG2JPG_FAULT_OFFSET to
//                                "n"
//                       late-others (openat): every open for reading of
//                                another file than the target waits 100 ms
//                                first, and the first write to the target
//                                400 ms, as on a slow disk: the other files
//                                of a walk are opened while the target is
//                                written
//                       untyped-vanished (readdir): every entry is listed
//                                without its type (DT_UNKNOWN), as some file
//                                systems list them, and the entry named
//                                PNG2JPG_FAULT_PATH (a name, not a path) is
//                                deleted just before it is listed
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int target_fd = -1;
// What another program saves in place, for new-version-at-end.
constexpr std::string_view kNewVersion =
    "<p>a new version, saved in place</p>\n";
// For a writeback error: what the disk holds.
std::string disk_content;
bool disk_kept = false;
int calls = 0;                // of the armed call on the target
std::atomic<int> opened = 0;  // files opened for reading by openat
bool disk_full = false;       // page-cut: the cut came
pid_t other = -1;             // other-writer: the other process

std::string_view Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool Armed(std::string_view call) {
  return Setting("PNG2JPG_FAULT_CALL") == call;
}

bool Mode(std::string_view mode) {
  return Setting("PNG2JPG_FAULT_MODE") == mode;
}

// The error that this call on the target fails with, or 0 to let it run.
int Fault(std::string_view call) {
  if (!Armed(call)) return 0;
  ++calls;
  if (Mode("eio")) return EIO;
  if (Mode("eintr") && calls == 1) return EINTR;
  if (Mode("cut") && calls == 2) return ENOSPC;
  if (Mode("page-cut") && disk_full) return ENOSPC;
  return 0;
}

std::size_t Shorten(std::string_view call, std::size_t size, off_t offset) {
  constexpr std::size_t kPage = 4096;
  if (Armed(call) && Mode("page-cut") && size > kPage) {
    disk_full = true;
    return kPage - static_cast<std::size_t>(offset) % kPage;
  }
  if (!Armed(call) || size <= 1) return size;
  if (Mode("partial")) return size / 2;
  if (Mode("cut") && calls == 1) return 1;
  return size;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct stat Status(int fd) {
  static auto real = Next<int (*)(int, struct stat*)>("fstat");
  struct stat status {};
  real(fd, &status);
  return status;
}

// Another program's action, once, when the first read reaches the end.
void ActAtEnd(int fd, off_t offset) {
  static bool acted = false;
  if (acted || !Armed("pread") || offset < Status(fd).st_size) return;
  acted = true;
  static auto real_pwrite =
      Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (Mode("edit-at-end")) real_pwrite(fd, "X", 1, 1);
  if (Mode("truncate-at-end")) ftruncate(fd, Status(fd).st_size / 2);
  if (Mode("emptied-at-end") || Mode("new-version-at-end")) ftruncate(fd, 0);
  if (Mode("new-version-at-end")) {
    real_pwrite(fd, kNewVersion.data(), kNewVersion.size(), 0);
  }
}

// Another process writes "X" into the file, by its path, at
// PNG2JPG_FAULT_OFFSET.
void WriteFromElsewhere(int fd) {
  static auto real_open = Next<int (*)(const char*, int, ...)>("open");
  static auto real_pwrite =
      Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const std::string path(Setting("PNG2JPG_FAULT_PATH"));
  const off_t at =
      std::atoll(std::string(Setting("PNG2JPG_FAULT_OFFSET")).c_str());
  const bool leased = fcntl(fd, F_GETLEASE) == F_WRLCK;
  other = fork();
  if (other == 0) {
    const int other_fd = real_open(path.c_str(), O_WRONLY);
    _exit(other_fd >= 0 && real_pwrite(other_fd, "X", 1, at) == 1 ? 0 : 1);
  }
  if (!leased) {
    waitpid(other, nullptr, 0);
    other = -1;
    return;
  }
  // Until the other process's open waits for the lease (or it failed).
  while (fcntl(fd, F_GETLEASE) == F_WRLCK &&
         waitpid(other, nullptr, WNOHANG) == 0) {
    usleep(1000);
  }
}

// moved-before-dotdot: moves the target folder, once, just before its ".."
// is opened. Only the walk's own thread opens "..".
void MoveBeforeDotDot(int dir, const char* path) {
  static bool moved = false;
  if (moved || std::string_view(path) != ".." || !Armed("openat") ||
      !Mode("moved-before-dotdot")) {
    return;
  }
  const std::string target(Setting("PNG2JPG_FAULT_PATH"));
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) return;
  const struct stat folder = Status(dir);
  if (folder.st_dev != status.st_dev || folder.st_ino != status.st_ino) return;
  moved = true;
  rename(target.c_str(), std::string(Setting("PNG2JPG_FAULT_TO")).c_str());
}

// Keeps the file's content as it is at its first open: what the disk will
// still hold after a failed writeback.
void KeepDiskContent(int fd) {
  if (disk_kept) return;
  static auto real_pread =
      Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = real_pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    disk_content.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  disk_kept = true;
}

using OpenAtCall = int (*)(int, const char*, int, ...);

// A walk opens each file by its name in an open folder: its path, for
// PNG2JPG_FAULT_PATH, is the folder's, '/', the name.
int OpenAt(OpenAtCall real, int dir, const char* name, int flags,
           va_list args) {
  const mode_t mode =
      (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  MoveBeforeDotDot(dir, name);
  std::string path = name;
  if (dir != AT_FDCWD && name[0] != '/') {
    char at[4096];
    const ssize_t size = readlink(
        ("/proc/self/fd/" + std::to_string(dir)).c_str(), at, sizeof at);
    if (size > 0) {
      path = std::string(at, static_cast<std::size_t>(size)) + '/' + name;
    }
  }
  const bool target = Setting("PNG2JPG_FAULT_PATH") == path;
  if (target) {
    if (const int error = Fault("open")) {
      errno = error;
      return -1;
    }
  }
  if (Armed("openat") && Mode("name-edited") && (flags & O_ACCMODE) == O_RDWR &&
      (target || Setting("PNG2JPG_FAULT_PATH") == name)) {
    static auto real_pwrite =
        Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const int other_fd = real(dir, name, O_WRONLY | O_CLOEXEC);
    real_pwrite(
        other_fd, "n", 1,
        std::atoll(std::string(Setting("PNG2JPG_FAULT_OFFSET")).c_str()));
    close(other_fd);
  }
  const bool reading =
      (flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0;
  if (!target && reading && Armed("openat") && Mode("late-others")) {
    usleep(100 * 1000);
  }
  if (reading) ++opened;
  const int fd = real(dir, name, flags, mode);
  if (target && fd >= 0) {
    target_fd = fd;
    if (Armed("fdatasync") && Mode("writeback")) KeepDiskContent(fd);
  }
  return fd;
}

ssize_t ReadAt(const char* name, int fd, void* data, size_t size,
               off_t offset) {
  auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>(name);
  if (fd == target_fd) {
    if (const int error = Fault("pread")) {
      errno = error;
      return -1;
    }
    size = Shorten("pread", size, offset);
    ActAtEnd(fd, offset);
  }
  return real(fd, data, size, offset);
}

ssize_t WriteAt(const char* name, int fd, const void* data, size_t size,
                off_t offset) {
  auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>(name);
  static std::atomic<bool> slowed = false;
  if (fd == target_fd && Armed("openat") && Mode("late-others") &&
      !slowed.exchange(true)) {
    usleep(400 * 1000);
  }
  if (fd == target_fd) {
    if (const int error = Fault("pwrite")) {
      errno = error;
      return -1;
    }
    if (Armed("pwrite") && Mode("sigterm") && calls == 1)
      kill(getpid(), SIGTERM);
    if (Armed("pwrite") && Mode("sigtstp") && calls == 1)
      kill(getpid(), SIGTSTP);
    if (Armed("pwrite") && Mode("sigint") && calls == 1) kill(getpid(), SIGINT);
    if (Armed("pwrite") && Mode("sighup") && calls == 1) kill(getpid(), SIGHUP);
    if (Armed("pwrite") && calls == 1 &&
        !Setting("PNG2JPG_FAULT_OPENED").empty()) {
      const std::string count = std::to_string(opened.load());
      static auto real_open = Next<int (*)(const char*, int, ...)>("open");
      const int out =
          real_open(std::string(Setting("PNG2JPG_FAULT_OPENED")).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      static auto real_write =
          Next<ssize_t (*)(int, const void*, size_t)>("write");
      real_write(out, count.data(), count.size());
      close(out);
    }
    if (Armed("pwrite") && Mode("emptied-before-write") && calls == 1) {
      ftruncate(fd, 0);
    }
    if (Armed("pwrite") && Mode("other-writer") && calls == 1) {
      WriteFromElsewhere(fd);
    }
    static bool stopped = false;
    if (Armed("pwrite") && Mode("stopped-before-joined-write") && size > 3 &&
        !stopped) {
      stopped = true;
      WriteFromElsewhere(fd);
      if (other > 0) {
        waitpid(other, nullptr, 0);
        other = -1;
      }
    }
    size = Shorten("pwrite", size, offset);
  }
  return real(fd, data, size, offset);
}

// The call on the target fails as armed, or runs.
template <typename Call>
int Checked(std::string_view name, int fd, Call call) {
  if (fd == target_fd) {
    if (const int error = Fault(name)) {
      errno = error;
      return -1;
    }
  }
  return call();
}

// An entry as a file system without entry types lists it, deleted by
// another program between the read of its folder and its listing here.
template <typename Entry>
Entry* Untyped(const char* name, DIR* folder) {
  static auto real = Next<Entry* (*)(DIR*)>(name);
  Entry* const entry = real(folder);
  if (entry == nullptr || !Armed("readdir") || !Mode("untyped-vanished")) {
    return entry;
  }
  entry->d_type = DT_UNKNOWN;
  if (Setting("PNG2JPG_FAULT_PATH") == entry->d_name) {
    unlinkat(dirfd(folder), entry->d_name, 0);
  }
  return entry;
}

}  // namespace

extern "C" {

dirent* readdir(DIR* folder) { return Untyped<dirent>("readdir", folder); }

dirent64* readdir64(DIR* folder) {
  return Untyped<dirent64>("readdir64", folder);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  const bool target = Setting("PNG2JPG_FAULT_PATH") == path;
  if (target) {
    if (const int error = Fault("open")) {
      errno = error;
      return -1;
    }
  }
  const int fd = real(path, flags, mode);
  if (target && fd >= 0) {
    target_fd = fd;
    if (Armed("fdatasync") && Mode("writeback")) KeepDiskContent(fd);
  }
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  static auto real = Next<OpenAtCall>("openat");
  const int fd = OpenAt(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  static auto real = Next<OpenAtCall>("openat64");
  const int fd = OpenAt(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  static auto real = Next<int (*)(int, off_t, off_t, int)>("posix_fadvise");
  if (fd == target_fd && advice == POSIX_FADV_DONTNEED && disk_kept) {
    // The cache dropped, what the disk holds shows again.
    static auto real_pwrite =
        Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    real_pwrite(fd, disk_content.data(), disk_content.size(), 0);
  }
  return real(fd, offset, length, advice);
}

int fstat(int fd, struct stat* status) {
  static auto real = Next<int (*)(int, struct stat*)>("fstat");
  return Checked("fstat", fd, [&] { return real(fd, status); });
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  return ReadAt("pread", fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  return ReadAt("pread64", fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return WriteAt("pwrite", fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return WriteAt("pwrite64", fd, data, size, offset);
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  if (fd == target_fd && Armed("fdatasync") && Mode("writeback")) {
    usleep(200 * 1000);
    errno = EIO;
    return -1;
  }
  if (fd == target_fd && Armed("fdatasync") && Mode("slow")) {
    usleep(200 * 1000);
  }
  return Checked("fdatasync", fd, [&] { return real(fd); });
}

int futimens(int fd, const struct timespec times[2]) {
  static auto real = Next<int (*)(int, const struct timespec*)>("futimens");
  return Checked("futimens", fd, [&] { return real(fd, times); });
}

// As on Linux, the descriptor is released even when close reports an error.
int close(int fd) {
  static auto real = Next<int (*)(int)>("close");
  if (fd != target_fd) return real(fd);
  target_fd = -1;
  const int result = real(fd);
  if (other > 0) {
    const int error = errno;
    waitpid(other, nullptr, 0);
    other = -1;
    errno = error;
  }
  if (const int error = Fault("close")) {
    errno = error;
    return -1;
  }
  return result;
}

}  // extern "C"
