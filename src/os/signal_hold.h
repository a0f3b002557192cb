#pragma once

#include <functional>
#include <memory>

namespace png2jpg {

/// Which signals a hold holds: those by which a user or the system asks a
/// program to stop (interrupt, terminate, hang-up, quit), and with
/// kStopsAndSuspends those that suspend it too (Ctrl-Z; a background job's
/// read or write of its terminal), for writes that must not be left
/// waiting half way for longer than another program may wait for them.
/// A signal that the program was started with ignored (nohup's hang-up, a
/// script's background job's interrupt) changes nothing: it is not held,
/// and never waits.
enum class Holding { kStops, kStopsAndSuspends };

/// While one lives, the signals it holds wait, and a write past the
/// file-size limit fails instead of ending the process. A signal that came
/// meanwhile acts when the hold ends: just before, the last words (see
/// SetLastWords) are said. Where the system has no such signals it does
/// nothing. Threads started while one lives hold the signals too.
/// A hold made on a thread that holds as much already (a file's writes
/// within the walk's hold) does nothing, and costs no call: the signal
/// acts when the one that holds it ends.
class SignalHold {
 public:
  explicit SignalHold(Holding holding = Holding::kStops);
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  struct Saved;  // what the system had before, to put back
  std::unique_ptr<Saved> saved_;
};

/// Whether a stop signal came while a hold holds it, and so waits for the
/// hold to end: long work under a hold asks this to stop early.
bool StopSignalWaiting();

/// What the program says just before a stop signal that waited ends it:
/// whatever it must not lose (a listing in a buffer). Said once, on the
/// thread whose hold ends; it must not throw. Empty: nothing.
void SetLastWords(std::function<void()> last_words);

/// What waits while a hold holds it, asked of the system at once.
struct WaitingSignals {
  bool stop = false;     // as StopSignalWaiting says
  bool suspend = false;  // as SuspendWaiting says
};
WaitingSignals SignalsWaiting();

/// `body`, for a thread started now from this one: run there, it counts as
/// holding what this thread holds, as it does (a new thread's signals are
/// held as its creator's are), so that a hold made there of no more than
/// that does nothing.
std::function<void()> HoldingAsHere(std::function<void()> body);

/// Whether a signal that suspends the program (Ctrl-Z) came while a hold of
/// kStopsAndSuspends holds it on every thread.
bool SuspendWaiting();

/// Lets a suspend signal that waits act now, on this thread: the program
/// stops until it is continued, then holds such signals again. The caller
/// makes sure that nothing is written meanwhile.
void SuspendNow();

}  // namespace png2jpg
