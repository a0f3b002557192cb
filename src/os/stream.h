#pragma once

#include <cstddef>
#include <memory>

namespace png2jpg {

/// A stream read or written in order, never at an offset: standard input
/// or standard output. Every call either does what it says or throws
/// std::system_error whose text reads "call(<stdin>): reason"; a reader of
/// standard output that has gone gives std::errc::broken_pipe.
class Stream {
 public:
  virtual ~Stream() = default;

  /// Reads up to size bytes; returns how many, 0 at the end.
  virtual std::size_t Read(char* data, std::size_t size) = 0;

  /// Writes all size bytes.
  virtual void Write(const char* data, std::size_t size) = 0;
};

/// The process's standard input and output. Once the output is asked for,
/// a reader that has gone is a broken_pipe failure of a write, no longer a
/// signal that ends the process.
std::unique_ptr<Stream> StandardInput();
std::unique_ptr<Stream> StandardOutput();

/// From now on a write to a pipe whose reader has gone fails, with
/// std::errc::broken_pipe, rather than ending the process by a signal in
/// the middle of whatever it was doing.
void FailWritesToGonePipes();

}  // namespace png2jpg
