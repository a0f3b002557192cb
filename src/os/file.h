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

  /// How many names it has: more than one where it has hard links.
  virtual std::uint64_t Links() = 0;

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

  /// The size of the blocks in which the file system stores the file, as
  /// it tells it (st_blksize on POSIX; 4 KiB on Windows, which divides every
  /// cluster size of a disk that can hold such a file). 0 when it does not say.
  virtual std::uint64_t BlockSize() = 0;

  /// Tries to become the only open of the file, so that no other program can
  /// write it while the hold lasts. Returns whether it is held. Refused is an
  /// answer, not a failure: where no hold can be had (on Linux: another open
  /// or mapping of the file exists, the caller is neither its owner nor has
  /// CAP_LEASE, or the file system has no leases), the file is written as
  /// without one. On Linux this is a write lease: while it is held another
  /// program's open of the file waits; the open also tells the holder, which
  /// must then let go (after /proc/sys/fs/lease-break-time seconds the kernel
  /// takes the lease away). On Windows the file is opened without write
  /// sharing, so it is always held.
  virtual bool TryHoldExclusive() = 0;

  /// Whether the hold is still held and nobody has asked for the file since.
  /// False without a hold.
  virtual bool HoldsExclusive() = 0;

  /// Lets go of the hold, if there is one, so that a program waiting to
  /// open the file goes on.
  virtual void ReleaseExclusive() = 0;

  /// After a write made because HoldsExclusive said the hold stood: fails
  /// where the hold may have been taken away before that write landed. On
  /// Linux the kernel takes a lease away once a program has waited for it
  /// for /proc/sys/fs/lease-break-time seconds, as it may while this one is
  /// stopped (SIGSTOP, a frozen container) between the check and the write;
  /// that program may then have written the file, and this write over it.
  /// Nothing can undo that, but it is told, and the hold counts as gone.
  virtual void CheckHoldKept() = 0;

  /// Starts putting what was written on the storage device, and returns
  /// without waiting for it: the Sync that must follow then has less to
  /// wait for, and the writes of several files reach the device together.
  /// Fails as Sync does where the system already knows that they cannot
  /// (the cached copy dropped too); where it finds out later, that Sync
  /// tells, on this open of the file. Does nothing where the system has no
  /// such call.
  virtual void StartSync() = 0;

  /// Waits until what was written is on the storage device. When that fails,
  /// the system's cached copy of the file is dropped too, where it can be,
  /// so that the next reader sees what the device holds, not what was only
  /// meant to reach it.
  virtual void Sync() = 0;

  /// Marks the file as modified now, as a write would, without writing:
  /// sets its modification time and leaves its access time alone. On POSIX,
  /// only the file's owner may set one time alone; for any other writer both
  /// times become now, the access time too.
  virtual void MarkModified() = 0;

  /// The file's modification time, in nanoseconds since 1970-01-01 UTC (on
  /// Windows, to the 100 ns its clock counts).
  virtual std::int64_t ModifiedTime() = 0;

  /// Sets the file's modification time, as ModifiedTime tells it, and leaves
  /// its access time alone.
  virtual void SetModifiedTime(std::int64_t nanoseconds) = 0;

  /// Releases the file. A file that is destroyed without Close is released
  /// too, without a check, as the end of the program would do.
  virtual void Close() = 0;
};

/// Reads from offset on until size bytes are read or the file ends; returns
/// how many were read.
std::size_t ReadFull(File& file, std::uint64_t offset, char* data,
                     std::size_t size);

/// Opens the existing file at path (UTF-8) for reading and writing, without
/// truncating it. Never creates a file: a missing one is a failure.
std::unique_ptr<File> OpenForUpdate(const std::string& path);

/// Fails where this process may not write the file at path, as Folder::
/// CheckMayWrite says; a missing file fails too.
void CheckMayWrite(const std::string& path);

/// Opens the file at path for reading and writing, created where it is
/// missing (readable and writable by its owner only), never truncated.
std::unique_ptr<File> OpenOrCreate(const std::string& path);

/// Opens the existing file at path for reading only, its access time left
/// alone where the system allows (the owner may ask for that).
std::unique_ptr<File> OpenForReading(const std::string& path);

}  // namespace png2jpg
