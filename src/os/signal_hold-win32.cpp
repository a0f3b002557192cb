#include "os/signal_hold.h"

namespace png2jpg {

// Windows sends a program with no console no signal to hold, and has no
// per-process file-size limit.
struct SignalHold::Saved {};

SignalHold::SignalHold(Holding /*holding*/) {}
SignalHold::~SignalHold() = default;

bool StopSignalWaiting() { return false; }
void SetLastWords(std::function<void()> /*last_words*/) {}
WaitingSignals SignalsWaiting() { return {}; }
std::function<void()> HoldingAsHere(std::function<void()> body) { return body; }
bool SuspendWaiting() { return false; }
void SuspendNow() {}

}  // namespace png2jpg
