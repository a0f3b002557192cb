#include <windows.h>

#include <system_error>

#include "rewrite/buffer.h"

namespace png2jpg {

// Committed at once; the pages are zero-filled as they are first touched.
// Large pages would need a privilege that ordinary users do not hold.
Buffer::Buffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_ = static_cast<char*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (data_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()),
                            std::system_category(), "VirtualAlloc");
  }
  mapped_ = size;
}

Buffer::~Buffer() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace png2jpg
