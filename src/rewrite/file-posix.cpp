#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "rewrite/file.h"

namespace png2jpg {
namespace {

[[noreturn]] void ThrowErrno(const char* call, const std::string& path,
                             int error = errno) {
  throw std::system_error(error, std::generic_category(),
                          std::string(call) + "(" + path + ")");
}

// Linux moves at most this much per read or write call; asking for less
// keeps each call within what every POSIX system accepts.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Reached after a failure only: the run is already failing, so a second
  // error from close has nowhere more useful to go.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint64_t Length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowErrno("fstat", path_);
    if (!S_ISREG(st.st_mode)) ThrowErrno("fstat", path_, EINVAL);
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::size_t Read(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_, data, std::min(size, kMaxTransfer));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) ThrowErrno("read", path_);
    }
  }

  void Rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) ThrowErrno("lseek", path_);
  }

  std::size_t Write(const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t put = ::write(fd_, data, std::min(size, kMaxTransfer));
      if (put > 0) return static_cast<std::size_t>(put);
      if (put == 0) ThrowErrno("write", path_, EIO);
      if (errno != EINTR) ThrowErrno("write", path_);
    }
  }

  void Close() override {
    const int fd = fd_;
    fd_ = -1;
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // retry could close a descriptor opened meanwhile.
    if (::close(fd) != 0) ThrowErrno("close", path_);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<File> OpenForUpdate(const std::string& path) {
  // No O_CREAT and no O_TRUNC: the file must exist and keeps its inode.
  // O_NOCTTY keeps a terminal named by mistake from becoming ours.
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return std::make_unique<PosixFile>(fd, path);
    if (errno != EINTR) ThrowErrno("open", path);
  }
}

}  // namespace png2jpg
