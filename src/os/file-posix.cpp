#include "os/file-posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "os/error.h"
#include "os/file.h"

namespace png2jpg {
namespace {

[[noreturn]] void ThrowErrno(const char* call, const std::string& path,
                             int error) {
  ThrowFailure({error, std::generic_category()}, call, path);
}

// Linux moves at most this much per read or write call; asking for less
// keeps each call within what every POSIX system accepts.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // A file still open here was left by a failure, which is already on its
  // way to the box; an error from this close would add nothing to it.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  ObjectId Id() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowLastError("fstat", path_);
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)};
  }

  std::uint64_t Length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowLastError("fstat", path_);
    if (!S_ISREG(st.st_mode)) ThrowErrno("fstat", path_, EINVAL);
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::size_t ReadAt(std::uint64_t offset, char* data,
                     std::size_t size) override {
    for (;;) {
      const ssize_t got = ::pread(fd_, data, std::min(size, kMaxTransfer),
                                  Offset(offset, "pread"));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) ThrowLastError("pread", path_);
    }
  }

  std::size_t WriteAt(std::uint64_t offset, const char* data,
                      std::size_t size) override {
    for (;;) {
      const ssize_t put = ::pwrite(fd_, data, std::min(size, kMaxTransfer),
                                   Offset(offset, "pwrite"));
      if (put > 0) return static_cast<std::size_t>(put);
      if (put == 0) ThrowErrno("pwrite", path_, EIO);
      if (errno != EINTR) ThrowLastError("pwrite", path_);
    }
  }

  void CheckWritableUpTo(std::uint64_t end) override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
      ThrowLastError("getrlimit", path_);
    if (limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) {
      ThrowErrno("getrlimit", path_, EFBIG);
    }
  }

  void Sync() override {
    if (::fdatasync(fd_) != 0) ThrowLastError("fdatasync", path_);
  }

  void MarkModified() override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd_, times) == 0) return;
    // Setting one time but not the other is for the owner only; anyone who
    // may write the file may set both to now, as this does.
    if (errno != EPERM || ::futimens(fd_, nullptr) != 0) {
      ThrowLastError("futimens", path_);
    }
  }

  void Close() override {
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

  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<File> OpenForReading(const std::string& path) {
  // O_NONBLOCK: a FIFO named by mistake does not wait for a writer (its
  // length then fails). O_NOATIME is for the owner only.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int flags = kFlags | O_NOATIME;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return std::make_unique<PosixFile>(fd, path);
    if (errno == EPERM && flags != kFlags) {
      flags = kFlags;
    } else if (errno != EINTR) {
      ThrowLastError("open", path);
    }
  }
}

std::unique_ptr<File> AdoptFile(int fd, std::string path) {
  return std::make_unique<PosixFile>(fd, std::move(path));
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
