#include "rewrite/rewrite.h"

#include <cstdint>
#include <limits>
#include <span>
#include <system_error>

#include "rewrite/buffer.h"
#include "rewrite/replace.h"

namespace png2jpg {
namespace {

std::size_t BufferSize(std::uint64_t length, const std::string& path) {
  if (length > std::numeric_limits<std::size_t>::max()) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                            "allocate(" + path + ")");
  }
  return static_cast<std::size_t>(length);
}

void ReadAll(File& file, std::span<char> buffer, const std::string& path) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t got =
        file.Read(buffer.data() + done, buffer.size() - done);
    // The file shrank since its length was taken. Writing the buffer back
    // now would put stale bytes where content was, so nothing is written.
    if (got == 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "read(" + path + "): file ended early");
    }
    done += got;
  }
}

void WriteAll(File& file, std::span<const char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    done += file.Write(buffer.data() + done, buffer.size() - done);
  }
}

}  // namespace

void RewriteOpenFile(File& file, const std::string& path) {
  const Buffer buffer(BufferSize(file.Length(), path));
  const std::span<char> content = buffer.bytes();
  ReadAll(file, content, path);
  ReplacePngWithJpg(content);
  file.Rewind();
  WriteAll(file, content);
  file.Close();
}

void RewriteFile(const std::string& path) {
  const std::unique_ptr<File> file = OpenForUpdate(path);
  RewriteOpenFile(*file, path);
}

}  // namespace png2jpg
