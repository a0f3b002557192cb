#pragma once

#include <cstddef>
#include <span>

namespace png2jpg {

/// Uninitialised memory for a file's whole content, taken straight from the
/// system and given back on destruction. Where the system offers it, a large
/// buffer is backed by huge pages, so that filling it does not fault once for
/// every 4 KiB. Throws std::system_error when the memory is not there.
class Buffer {
 public:
  explicit Buffer(std::size_t size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::span<char> bytes() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // what the system handed out, for its release
};

}  // namespace png2jpg
