#include "os/limits.h"

namespace png2jpg {

// Windows limits a process's handles only by its memory.
void RaiseOpenFileLimit() noexcept {}

}  // namespace png2jpg
