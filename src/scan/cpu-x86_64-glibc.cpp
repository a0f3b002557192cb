#include <sys/platform/x86.h>

#include "scan/cpu-x86_64.h"

namespace png2jpg {

// glibc has read the processor's features before main; this only looks at
// what it found, where the compiler runtime's probe would ask the processor
// again (about ten CPUID instructions, each a trap to the hypervisor on a
// virtual machine).
bool HasAvx2() noexcept {
  static const bool has = CPU_FEATURE_ACTIVE(AVX2);
  return has;
}

}  // namespace png2jpg
