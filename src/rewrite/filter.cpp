#include "rewrite/filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "scan/scan.h"

namespace png2jpg {
namespace {

// The bytes at the end of what was read that may begin an occurrence that
// the next read completes: they wait for it.
constexpr std::size_t kHeldBack = 3;

}  // namespace

std::uint64_t Filter(Stream& in, Stream& out, const Rules& rules,
                     std::size_t piece_size) {
  const std::size_t capacity = piece_size + kHeldBack;
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::uint64_t count = 0;
  std::size_t held = 0;  // bytes from the last read, at the buffer's start
  for (;;) {
    const std::size_t got = in.Read(buffer.get() + held, capacity - held);
    const std::size_t size = held + got;
    const Replaced replaced = ReplacePngWithJpg(
        std::span<char>(buffer.get(), size), rules.letter_case);
    count += replaced.count;
    // At the end every byte is final; before it, the last few may still
    // begin an occurrence. Replaced ones end before them.
    const std::size_t done = got == 0 ? size : size - std::min(size, kHeldBack);
    if (!rules.dry_run && done > 0) out.Write(buffer.get(), done);
    if (got == 0) return count;
    held = size - done;
    std::memmove(buffer.get(), buffer.get() + done, held);
  }
}

}  // namespace png2jpg
