#include "app/run.h"

#include "app/report.h"
#include "rewrite/rewrite.h"

namespace png2jpg {
namespace {

// The trap: whatever a step throws, and whatever the cause, it only counts
// as a failure. What failed is never told apart; the box says the same for
// every failure.
template <typename Step>
bool Succeeds(const Step& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int Run(const std::function<std::vector<Target>()>& targets) {
  std::vector<Target> launch;
  bool all_rewritten = Succeeds([&] { launch = targets(); });
  for (const Target& target : launch) {
    all_rewritten = Succeeds([&] { RewriteFile(target()); }) && all_rewritten;
  }
  if (all_rewritten) return kExitRewritten;
  ShowErrorReport();
  return kExitReported;
}

}  // namespace png2jpg
