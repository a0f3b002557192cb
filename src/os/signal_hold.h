#pragma once

#include <memory>

namespace png2jpg {

/// Which signals a hold holds: those by which a user or the system asks a
/// program to stop (interrupt, terminate, hang-up, quit), and with
/// kStopsAndSuspends those that suspend it too (Ctrl-Z; a background job's
/// read or write of its terminal), for writes that must not be left
/// waiting half way for longer than another program may wait for them.
enum class Holding { kStops, kStopsAndSuspends };

/// While one lives, the signals it holds wait, and a write past the
/// file-size limit fails instead of ending the process. A signal that came
/// meanwhile acts when the hold ends. Where the system has no such signals
/// it does nothing. Threads started while one lives hold the signals too.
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

}  // namespace png2jpg
