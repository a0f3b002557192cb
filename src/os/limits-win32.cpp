#include <windows.h>

#include <bit>
#include <limits>
#include <thread>

#include "os/limits.h"

namespace png2jpg {

// Windows limits a process's handles only by its memory.
void RaiseOpenFileLimit() noexcept {}

unsigned UsableProcessors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) &&
      process != 0) {
    return static_cast<unsigned>(std::popcount(process));
  }
  // A process over several processor groups has no one mask (the call
  // gives 0): then as many as the machine has.
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

std::size_t OpenFileLimit() noexcept {
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace png2jpg
