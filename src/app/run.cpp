#include "app/run.h"

#include "app/report.h"
#include "app/trap.h"
#include "app/walk.h"
#include "os/dir.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

int Run(const std::function<std::vector<Target>()>& targets) {
  Trap trap;
  std::vector<Target> launch;
  trap([&] { launch = targets(); });
  for (const Target& target : launch) {
    trap([&] {
      const std::string path = target();
      if (IsFolder(path)) {
        WalkFolder(path, trap);
      } else {
        RewriteFile(path);
      }
    });
  }
  if (!trap.failed()) return kExitRewritten;
  ShowErrorReport();
  return kExitReported;
}

}  // namespace png2jpg
