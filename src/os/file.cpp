/*
 * Repeats File::ReadAt, which may return fewer bytes than asked, so a count below `size` means the
 * file ended.
 */
#include "os/file.h"

namespace png2jpg {

std::size_t ReadFull(File& file, std::uint64_t offset, char* data,
                     std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got =
        file.ReadAt(offset + done, data + done, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace png2jpg
