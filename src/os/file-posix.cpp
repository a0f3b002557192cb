#include "os/file-posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "os/error.h"
#include "os/file.h"
#include "os/most_per_call.h"
#include "os/signal_hold-posix.h"

namespace png2jpg {
namespace {

[[noreturn]] void ThrowErrno(const char* call, const std::string& path,
                             int error) {
  ThrowFailure({error, std::generic_category()}, call, path);
}

class HoldLostCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hold lost"; }
  std::string message(int /*condition*/) const override {
    return "another program was let in while the program was stopped";
  }
};

// How long the kernel lets another program's open wait for a lease before
// it takes the lease away: /proc/sys/fs/lease-break-time, 45 s unless set.
std::chrono::steady_clock::duration LeaseBreakTime() {
  std::ifstream setting("/proc/sys/fs/lease-break-time");
  long seconds = 45;
  if (!(setting >> seconds)) seconds = 45;
  return std::chrono::seconds(std::max(seconds, 0L));
}

// The file-size limit (RLIMIT_FSIZE), read once for the run: nothing in the
// program changes it, and a file's check then costs no call. 0 and the
// error where it cannot be read.
struct FileSizeLimit {
  int error = 0;
  rlim_t most = RLIM_INFINITY;
};

const FileSizeLimit& TheFileSizeLimit() {
  static const FileSizeLimit limit = [] {
    FileSizeLimit read;
    struct rlimit now {};
    if (::getrlimit(RLIMIT_FSIZE, &now) != 0) {
      read.error = errno;
    } else {
      read.most = now.rlim_cur;
    }
    return read;
  }();
  return limit;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // A file still open here was left by a failure, which is already on its
  // way to the box; an error from this close would add nothing to it.
  // Closed, the lease ends with the descriptor, and then SIGIO's handling
  // is put back (the members go after this).
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  ObjectId Id() override {
    const struct stat& st = Status();
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)};
  }

  std::uint64_t Links() override {
    return static_cast<std::uint64_t>(Status().st_nlink);
  }

  std::uint64_t Length() override {
    const struct stat& st = Status();
    if (!S_ISREG(st.st_mode)) ThrowErrno("fstat", path_, EINVAL);
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::size_t ReadAt(std::uint64_t offset, char* data,
                     std::size_t size) override {
    status_.reset();
    for (;;) {
      const ssize_t got = ::pread(fd_, data, std::min(size, kMostPerCall),
                                  Offset(offset, "pread"));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) ThrowLastError("pread", path_);
    }
  }

  std::size_t WriteAt(std::uint64_t offset, const char* data,
                      std::size_t size) override {
    status_.reset();
    for (;;) {
      const ssize_t put = ::pwrite(fd_, data, std::min(size, kMostPerCall),
                                   Offset(offset, "pwrite"));
      if (put > 0) return static_cast<std::size_t>(put);
      if (put == 0) ThrowErrno("pwrite", path_, EIO);
      if (errno != EINTR) ThrowLastError("pwrite", path_);
    }
  }

  void CheckWritableUpTo(std::uint64_t end) override {
    const FileSizeLimit& limit = TheFileSizeLimit();
    if (limit.error != 0) ThrowErrno("getrlimit", path_, limit.error);
    if (limit.most != RLIM_INFINITY && end > limit.most) {
      ThrowErrno("getrlimit", path_, EFBIG);
    }
  }

  std::uint64_t BlockSize() override {
    const struct stat& st = Status();
    return st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 0;
  }

  bool TryHoldExclusive() override {
    if (held_) return true;
    // The kernel tells a lease's holder that another program wants the file
    // by SIGIO (the descriptor is this program's own, opened without
    // F_SETSIG), and SIGIO ends a process by default. It is ignored while
    // the lease lasts (under a hold, it is already): whether the lease
    // still stands is asked with F_GETLEASE, which says so as soon as
    // another open waits for it.
    lease_breaks_.emplace(path_);
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
      // Refused (EAGAIN: another open or mapping; EACCES: neither owner nor
      // CAP_LEASE; EINVAL: no leases here): the file is written without.
      lease_breaks_.reset();
      return false;
    }
    held_ = true;
    return true;
  }

  bool HoldsExclusive() override {
    // While another open waits, F_GETLEASE reports what the lease is being
    // broken to (F_UNLCK or F_RDLCK), no longer F_WRLCK.
    if (!held_ || ::fcntl(fd_, F_GETLEASE) != F_WRLCK) return false;
    seen_held_ = Now();
    return true;
  }

  void CheckHoldKept() override {
    if (!held_ || HoldsExclusive()) return;
    // Somebody asked for the file after it was last seen held, and waits
    // for the break time from then on: only once that has passed can the
    // kernel have let them in.
    if (Now() - seen_held_ < LeaseBreakTime()) return;
    held_ = false;
    lease_breaks_.reset();
    static const HoldLostCategory category;
    ThrowFailure({1, category}, "fcntl", path_);
  }

  void ReleaseExclusive() override {
    if (!held_) return;
    held_ = false;
    const int released = ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    const int error = errno;
    lease_breaks_.reset();
    if (released != 0) ThrowErrno("fcntl", path_, error);
  }

  void StartSync() override {
    // The writeback of the whole file, begun; its end is not waited for.
    // A failure found later is kept for this open file, and its fdatasync
    // reports it.
    if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
      SyncFailed("sync_file_range", errno);
    }
  }

  void Sync() override {
    status_.reset();
    if (::fdatasync(fd_) != 0) SyncFailed("fdatasync", errno);
  }

  void MarkModified() override {
    status_.reset();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd_, times) == 0) return;
    // Setting one time but not the other is for the owner only; anyone who
    // may write the file may set both to now, as this does.
    if (errno != EPERM || ::futimens(fd_, nullptr) != 0) {
      ThrowLastError("futimens", path_);
    }
  }

  std::int64_t ModifiedTime() override {
    const struct stat& status = Status();
    return std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 +
           status.st_mtim.tv_nsec;
  }

  void SetModifiedTime(std::int64_t nanoseconds) override {
    status_.reset();
    // Floored, so that a time before 1970 keeps its nanoseconds positive.
    std::int64_t seconds = nanoseconds / 1'000'000'000;
    std::int64_t rest = nanoseconds % 1'000'000'000;
    if (rest < 0) {
      rest += 1'000'000'000;
      --seconds;
    }
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds), static_cast<long>(rest)}};
    if (::futimens(fd_, times) != 0) ThrowLastError("futimens", path_);
  }

  void Close() override {
    ReleaseExclusive();
    const int fd = fd_;
    fd_ = -1;
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // retry could close a descriptor opened meanwhile.
    if (::close(fd) != 0) ThrowLastError("close", path_);
  }

 private:
  off_t Offset(std::uint64_t offset, const char* call) const {
    if (offset >
        static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      ThrowErrno(call, path_, EOVERFLOW);
    }
    return static_cast<off_t>(offset);
  }

  // The file's status, as one fstat tells it. Asked again only once this
  // program has done something to the file since (a read, a write, a
  // sync, its times): the questions asked in a row (which file, how many
  // names, how long) cost one call between them.
  const struct stat& Status() {
    if (!status_) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) ThrowLastError("fstat", path_);
      status_ = st;
    }
    return *status_;
  }

  // After a failed writeback the cache may hold the new bytes while the
  // device holds the old ones; a later run would then find nothing to do.
  // Dropped, the next read comes from the device. Its own failure adds
  // nothing to the one reported.
  [[noreturn]] void SyncFailed(const char* call, int error) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    ThrowErrno(call, path_, error);
  }

  // The clock of the kernel's lease timer, which stands still while the
  // machine sleeps.
  static std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::now();
  }

  int fd_;
  std::string path_;
  bool held_ = false;
  std::chrono::steady_clock::time_point seen_held_;
  std::optional<LeaseBreaksIgnored> lease_breaks_;  // while the lease lasts
  std::optional<struct stat> status_;  // until something is done to the file
};

}  // namespace

int OpenForReadingAt(int folder, const char* name, int flags) {
  // O_NONBLOCK: a FIFO named by mistake does not wait for a writer (its
  // length then fails).
  const int base = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags;
  for (int tried = base | O_NOATIME;;) {
    const int fd = ::openat(folder, name, tried);
    if (fd >= 0) return fd;
    if (errno == EPERM && tried != base) {
      tried = base;
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

std::unique_ptr<File> OpenForReading(const std::string& path) {
  const int fd = OpenForReadingAt(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) ThrowLastError("open", path);
  return std::make_unique<PosixFile>(fd, path);
}

std::unique_ptr<File> AdoptFile(int fd, std::string path) {
  return std::make_unique<PosixFile>(fd, std::move(path));
}

void CheckMayWrite(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    ThrowLastError("faccessat", path);
  }
}

std::unique_ptr<File> OpenOrCreate(const std::string& path) {
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return std::make_unique<PosixFile>(fd, path);
    if (errno != EINTR) ThrowLastError("open", path);
  }
}

std::unique_ptr<File> OpenForUpdate(const std::string& path) {
  // No O_CREAT and no O_TRUNC: the file must exist and keeps its inode.
  // O_NOCTTY keeps a terminal named by mistake from becoming ours.
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return std::make_unique<PosixFile>(fd, path);
    if (errno != EINTR) ThrowLastError("open", path);
  }
}

}  // namespace png2jpg
