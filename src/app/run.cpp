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

int Run(const std::function<std::vector<std::string>()>& target_paths) {
  std::vector<std::string> paths;
  bool all_rewritten = Succeeds([&] { paths = target_paths(); });
  for (const std::string& path : paths) {
    all_rewritten = Succeeds([&] { RewriteFile(path); }) && all_rewritten;
  }
  if (all_rewritten) return kExitRewritten;
  ShowErrorReport();
  return kExitReported;
}

}  // namespace png2jpg
