#include <signal.h>

#include <cerrno>

#include "os/error.h"
#include "os/signal_hold.h"

namespace png2jpg {

struct SignalHold::Saved {
  sigset_t mask;
  struct sigaction file_size_limit;
  struct sigaction lease_break;
};

namespace {

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSuspends[] = {SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

SignalHold::SignalHold(Holding holding) : saved_(std::make_unique<Saved>()) {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : kStops) sigaddset(&stops, signal);
  if (holding == Holding::kStopsAndSuspends) {
    for (const int signal : kSuspends) sigaddset(&stops, signal);
  }
  if (::sigprocmask(SIG_BLOCK, &stops, &saved_->mask) != 0) {
    ThrowLastError("sigprocmask", {});
  }
  // Ignored, SIGXFSZ no longer ends the process: the write fails with EFBIG.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignored, SIGIO no longer ends the process when a write lease breaks:
  // the lease's holder asks whether it still stands. Held here as well as
  // by each lease, so that the leases of files written at the same time on
  // several threads never put back each other's handling.
  if (::sigaction(SIGXFSZ, &ignore, &saved_->file_size_limit) != 0 ||
      ::sigaction(SIGIO, &ignore, &saved_->lease_break) != 0) {
    const int error = errno;
    ::sigaction(SIGXFSZ, &saved_->file_size_limit, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
    ThrowFailure({error, std::generic_category()}, "sigaction", {});
  }
}

SignalHold::~SignalHold() {
  ::sigaction(SIGIO, &saved_->lease_break, nullptr);
  ::sigaction(SIGXFSZ, &saved_->file_size_limit, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
}

bool StopSignalWaiting() {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) ThrowLastError("sigpending", {});
  for (const int signal : kStops) {
    if (sigismember(&waiting, signal) == 1) return true;
  }
  return false;
}

}  // namespace png2jpg
