#include "os/signal_hold-posix.h"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "os/error.h"
#include "os/signal_hold.h"

namespace png2jpg {

struct SignalHold::Saved {
  sigset_t mask;
  struct sigaction file_size_limit;
  std::optional<LeaseBreaksIgnored> lease_breaks;
  int level_before;  // what this thread held before
};

namespace {

// How much this thread holds: 0 nothing, 1 the stops, 2 the stops and the
// suspends. A hold of no more than that is within one that holds it
// already, which does all it would do and outlives it.
thread_local int held_here = 0;

int LevelOf(Holding holding) {
  return holding == Holding::kStopsAndSuspends ? 2 : 1;
}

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

sigset_t Pending() {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) ThrowLastError("sigpending", {});
  return waiting;
}

// Which of the signals wait in `waiting`, heeded, with `mask` holding them.
template <std::size_t kCount>
bool Waiting(const sigset_t& waiting, const int (&signals)[kCount],
             const sigset_t* mask = nullptr) {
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

// SIGIO's handling while a LeaseBreaksIgnored lives, and before.
std::mutex lease_breaks_mutex;
std::size_t lease_breaks_ignored = 0;
struct sigaction lease_breaks_before {};

}  // namespace

LeaseBreaksIgnored::LeaseBreaksIgnored(const std::string& path) {
  const std::lock_guard lock(lease_breaks_mutex);
  if (lease_breaks_ignored == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGIO, &ignore, &lease_breaks_before) != 0) {
      ThrowLastError("sigaction", path);
    }
  }
  ++lease_breaks_ignored;
}

LeaseBreaksIgnored::~LeaseBreaksIgnored() {
  const std::lock_guard lock(lease_breaks_mutex);
  if (--lease_breaks_ignored == 0) {
    ::sigaction(SIGIO, &lease_breaks_before, nullptr);
  }
}

SignalHold::SignalHold(Holding holding) {
  // Within a hold of as much on this thread, this one has nothing to do.
  if (held_here >= LevelOf(holding)) return;
  saved_ = std::make_unique<Saved>();
  saved_->level_before = held_here;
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
  if (::sigaction(SIGXFSZ, &ignore, &saved_->file_size_limit) != 0) {
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
    ThrowFailure({error, std::generic_category()}, "sigaction", {});
  }
  // SIGIO too, for the whole hold: the leases taken under it then set
  // nothing each.
  try {
    saved_->lease_breaks.emplace(std::string());
  } catch (...) {
    // Not handled here: what was set is put back, then the failure goes on.
    ::sigaction(SIGXFSZ, &saved_->file_size_limit, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
    throw;
  }
  held_here = LevelOf(holding);
}

SignalHold::~SignalHold() {
  if (saved_ == nullptr) return;
  held_here = saved_->level_before;
  saved_->lease_breaks.reset();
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
    if (Waiting(Pending(), kStops, &let_through)) {
      const std::lock_guard lock(last_words_mutex);
      if (last_words) std::exchange(last_words, {})();
    }
  } catch (...) {
    // Not even sigpending answered: the signal still acts, unannounced.
  }
  ::sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
}

bool StopSignalWaiting() { return Waiting(Pending(), kStops); }

WaitingSignals SignalsWaiting() {
  const sigset_t waiting = Pending();
  return {Waiting(waiting, kStops), Waiting(waiting, kSuspends)};
}

std::function<void()> HoldingAsHere(std::function<void()> body) {
  return [body = std::move(body), level = held_here] {
    held_here = level;
    body();
  };
}

void SetLastWords(std::function<void()> words) {
  const std::lock_guard lock(last_words_mutex);
  last_words = std::move(words);
}

bool SuspendWaiting() { return Waiting(Pending(), kSuspends); }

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
