#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "rewrite/buffer.h"

namespace png2jpg {
namespace {

// The size of a huge page on x86-64 and most arm64 systems. Where pages are
// another size the advice below only costs a little alignment.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

void* Map(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "mmap");
  }
  return mapped;
}

}  // namespace

Buffer::Buffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  // Below one huge page, a huge page would only add 2 MiB to clear.
  if (size < kHugePage) {
    data_ = static_cast<char*>(Map(size));
    mapped_ = size;
    return;
  }
  if (size > SIZE_MAX - 2 * kHugePage) {
    throw std::system_error(ENOMEM, std::generic_category(), "mmap");
  }
  // Map one huge page more than needed, then trim both ends so that what is
  // left starts and ends on a huge-page boundary.
  const std::size_t wanted = RoundUp(size, kHugePage);
  const std::size_t spare = wanted + kHugePage;
  void* mapped = Map(spare);
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = aligned + wanted;
  if (start + spare > end)
    ::munmap(reinterpret_cast<void*>(end), start + spare - end);
  data_ = reinterpret_cast<char*>(aligned);
  mapped_ = wanted;
  // Advice only: without huge pages the buffer works the same, a bit slower.
  ::madvise(data_, mapped_, MADV_HUGEPAGE);
}

Buffer::~Buffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

}  // namespace png2jpg
