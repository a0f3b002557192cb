#include <sched.h>
#include <sys/resource.h>

#include <limits>
#include <thread>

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

unsigned UsableProcessors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // A machine of more processors than the set holds refuses it (EINVAL):
  // then it has at least as many as the set could hold.
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

std::size_t OpenFileLimit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace png2jpg
