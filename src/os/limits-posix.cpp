#include <sys/resource.h>

#include "os/limits.h"

namespace png2jpg {

void RaiseOpenFileLimit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused (macOS takes no more than OPEN_MAX), the limit stays as it
  // was, which is no failure: nothing needs more than a few files open.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace png2jpg
