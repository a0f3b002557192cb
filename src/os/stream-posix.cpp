#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/error.h"
#include "os/most_per_call.h"
#include "os/stream.h"

namespace png2jpg {
namespace {

class FdStream final : public Stream {
 public:
  FdStream(int fd, const char* name) : fd_(fd), name_(name) {}

  std::size_t Read(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_, data, std::min(size, kMostPerCall));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) ThrowLastError("read", name_);
    }
  }

  void Write(const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t put = ::write(fd_, data, std::min(size, kMostPerCall));
      if (put < 0 && errno == EINTR) continue;
      // A write that moves nothing sets no errno: that is an I/O error.
      if (put == 0) {
        ThrowFailure({EIO, std::generic_category()}, "write", name_);
      }
      if (put < 0) ThrowLastError("write", name_);
      data += put;
      size -= static_cast<std::size_t>(put);
    }
  }

 private:
  int fd_;
  const char* name_;
};

}  // namespace

std::unique_ptr<Stream> StandardInput() {
  return std::make_unique<FdStream>(STDIN_FILENO, "<stdin>");
}

std::unique_ptr<Stream> StandardOutput() {
  FailWritesToGonePipes();
  return std::make_unique<FdStream>(STDOUT_FILENO, "<stdout>");
}

void FailWritesToGonePipes() {
  // A write to a pipe whose reader has gone fails with EPIPE instead.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    ThrowLastError("signal", "<stdout>");
  }
}

}  // namespace png2jpg
