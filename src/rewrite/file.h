#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace png2jpg {

/// One open file, read and written through one position that starts at the
/// first byte. Every call either does what it says or throws
/// std::system_error whose text reads "call(path): reason".
class File {
 public:
  virtual ~File() = default;

  /// The length in bytes. Fails for anything but a regular file, whose
  /// length is the only one that says how much content there is.
  virtual std::uint64_t Length() = 0;

  /// Reads up to size bytes at the position and moves past them. Returns how
  /// many were read: fewer than asked is allowed, 0 means the end of file.
  virtual std::size_t Read(char* data, std::size_t size) = 0;

  /// Moves the position back to the first byte.
  virtual void Rewind() = 0;

  /// Writes up to size bytes at the position and moves past them. Returns how
  /// many were written, at least one when size is not 0.
  virtual std::size_t Write(const char* data, std::size_t size) = 0;

  /// Releases the file. A file that is destroyed without Close is released
  /// too, without a check, as the end of the program would do.
  virtual void Close() = 0;
};

/// Opens the existing file at path (UTF-8) for reading and writing, without
/// truncating it. Never creates a file: a missing one is a failure.
std::unique_ptr<File> OpenForUpdate(const std::string& path);

}  // namespace png2jpg
