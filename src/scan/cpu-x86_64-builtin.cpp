/*
 * The first call probes the processor; callers racing it wait for its answer.
 */
#include "scan/cpu-x86_64.h"

namespace png2jpg {

bool HasAvx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace png2jpg
