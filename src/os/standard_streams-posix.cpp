#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/standard_streams.h"

namespace png2jpg {

void OpenStandardStreams() noexcept {
  // In order, so that each open, which takes the lowest free number, takes
  // the one that is closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace png2jpg
