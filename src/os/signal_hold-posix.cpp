#include <signal.h>

#include <cerrno>
#include <mutex>
#include <utility>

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

// Whether the signal would do anything now: one that is ignored is
// discarded when it comes, and holding it would only keep it pending.
bool Heeded(int signal) {
  struct sigaction now {};
  return ::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_IGN;
}

template <std::size_t kCount>
void AddHeeded(sigset_t& set, const int (&signals)[kCount]) {
  for (const int signal : signals) {
    if (Heeded(signal)) sigaddset(&set, signal);
  }
}

// Which of the signals wait, heeded, with `mask` holding them.
template <std::size_t kCount>
bool Waiting(const int (&signals)[kCount], const sigset_t* mask = nullptr) {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) ThrowLastError("sigpending", {});
  for (const int signal : signals) {
    if (sigismember(&waiting, signal) == 1 && Heeded(signal) &&
        (mask == nullptr || sigismember(mask, signal) == 1)) {
      return true;
    }
  }
  return false;
}

std::mutex last_words_mutex;
std::function<void()> last_words;

}  // namespace

SignalHold::SignalHold(Holding holding) : saved_(std::make_unique<Saved>()) {
  sigset_t stops;
  sigemptyset(&stops);
  AddHeeded(stops, kStops);
  if (holding == Holding::kStopsAndSuspends) AddHeeded(stops, kSuspends);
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
  // A stop signal that the mask put back lets through ends the program as
  // soon as it is put back: first the last words.
  sigset_t let_through;
  sigfillset(&let_through);
  for (const int signal : kStops) {
    if (sigismember(&saved_->mask, signal) == 1)
      sigdelset(&let_through, signal);
  }
  try {
    if (Waiting(kStops, &let_through)) {
      const std::lock_guard lock(last_words_mutex);
      if (last_words) std::exchange(last_words, {})();
    }
  } catch (...) {
    // Not even sigpending answered: the signal still acts, unannounced.
  }
  ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
}

bool StopSignalWaiting() { return Waiting(kStops); }

void SetLastWords(std::function<void()> words) {
  const std::lock_guard lock(last_words_mutex);
  last_words = std::move(words);
}

bool SuspendWaiting() { return Waiting(kSuspends); }

void SuspendNow() {
  sigset_t suspends;
  sigemptyset(&suspends);
  AddHeeded(suspends, kSuspends);
  // Let through on this thread only, the waiting one stops the program
  // before the call returns; continued, the next call holds it again.
  if (::pthread_sigmask(SIG_UNBLOCK, &suspends, nullptr) != 0 ||
      ::pthread_sigmask(SIG_BLOCK, &suspends, nullptr) != 0) {
    ThrowFailure({EINVAL, std::generic_category()}, "pthread_sigmask", {});
  }
}

}  // namespace png2jpg
