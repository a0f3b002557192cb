#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace png2jpg {

/// Which file or folder an open one is: the device and the inode, or on
/// Windows the volume's serial number and the file ID.
struct ObjectId {
  std::uint64_t device = 0;
  std::uint64_t object = 0;
  bool operator==(const ObjectId&) const = default;
};

/// One open file, read and written at given offsets. Every call either does
/// what it says or throws std::system_error whose text reads
/// "call(path): reason".
class File {
 public:
  virtual ~File() = default;

  /// The path it was opened by, as given (UTF-8).
  virtual const std::string& path() const = 0;

  /// Which file it is.
  virtual ObjectId Id() = 0;

  /// The length in bytes now. Fails for anything but a regular file, whose
  /// length is the only one that says how much content there is.
  virtual std::uint64_t Length() = 0;

  /// Reads up to size bytes from offset on. Returns how many were read:
  /// fewer than asked is allowed, 0 means the end of the file.
  virtual std::size_t ReadAt(std::uint64_t offset, char* data,
                             std::size_t size) = 0;

  /// Writes up to size bytes from offset on. Returns how many were written,
  /// at least one when size is not 0.
  virtual std::size_t WriteAt(std::uint64_t offset, const char* data,
                              std::size_t size) = 0;

  /// Fails if this process may not write the file's bytes up to `end`
  /// (exclusive), as a per-process file-size limit forbids.
  virtual void CheckWritableUpTo(std::uint64_t end) = 0;

  /// Waits until what was written is on the storage device.
  virtual void Sync() = 0;

  /// Marks the file as modified now, as a write would, without writing:
  /// sets its modification time and leaves its access time alone.
  virtual void MarkModified() = 0;

  /// Releases the file. A file that is destroyed without Close is released
  /// too, without a check, as the end of the program would do.
  virtual void Close() = 0;
};

/// Opens the existing file at path (UTF-8) for reading and writing, without
/// truncating it. Never creates a file: a missing one is a failure.
std::unique_ptr<File> OpenForUpdate(const std::string& path);

/// Opens the existing file at path for reading only, its access time left
/// alone where the system allows (the owner may ask for that).
std::unique_ptr<File> OpenForReading(const std::string& path);

}  // namespace png2jpg
