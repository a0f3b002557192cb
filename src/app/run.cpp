#include "app/run.h"

#include "app/report.h"
#include "rewrite/rewrite.h"

namespace png2jpg {

int Run(const std::function<std::string()>& argument_string) {
  try {
    const std::string target_path = argument_string();
    RewriteFile(target_path);
    return kExitRewritten;
  } catch (...) {
    // The one handler: every failure gets the same box, whatever its cause.
    ShowErrorReport();
    return kExitReported;
  }
}

}  // namespace png2jpg
