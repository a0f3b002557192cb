#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "os/file.h"

namespace png2jpg {

/// A file held in memory that can be told to fail at any step, to move few
/// bytes per call, or to let another program act on it before a read. It
/// counts what was written.
class FakeFile final : public File {
 public:
  enum class Step {
    kNone,
    kLength,
    kReadAt,
    kCheckWritable,
    kWriteAt,
    kSync,
    kMarkModified,
    kClose
  };

  explicit FakeFile(std::string initial) : content(std::move(initial)) {}

  static const char* Name(Step step) {
    constexpr const char* kNames[] = {
        "none",    "Length", "ReadAt",       "CheckWritableUpTo",
        "WriteAt", "Sync",   "MarkModified", "Close"};
    return kNames[static_cast<int>(step)];
  }

  std::string content;
  Step fail_at = Step::kNone;
  std::size_t most_per_call = std::numeric_limits<std::size_t>::max();
  std::size_t fail_after = 0;  // calls of that step that succeed before it
  // Runs before each read, as another program acting on the file would.
  std::function<void(std::uint64_t offset, std::string& content)> on_read;
  std::size_t writes = 0;
  std::size_t bytes_written = 0;
  bool synced = false;
  bool marked = false;
  bool closed = false;

  const std::string& path() const override { return path_; }
  ObjectId Id() override { return {1, 1}; }

  std::uint64_t Length() override {
    FailIf(Step::kLength);
    return content.size();
  }

  std::size_t ReadAt(std::uint64_t at, char* data, std::size_t size) override {
    FailIf(Step::kReadAt);
    const auto offset = static_cast<std::size_t>(at);
    if (on_read) on_read(offset, content);
    const std::size_t n = std::min({size, most_per_call, Left(offset)});
    if (n > 0) content.copy(data, n, offset);
    return n;
  }

  std::size_t WriteAt(std::uint64_t at, const char* data,
                      std::size_t size) override {
    FailIf(Step::kWriteAt);
    const auto offset = static_cast<std::size_t>(at);
    ++writes;
    const std::size_t n = std::min(size, most_per_call);
    if (content.size() < offset + n) content.resize(offset + n);
    content.replace(offset, n, data, n);
    bytes_written += n;
    return n;
  }

  void CheckWritableUpTo(std::uint64_t /*end*/) override {
    FailIf(Step::kCheckWritable);
  }

  void Sync() override {
    FailIf(Step::kSync);
    synced = true;
  }

  void MarkModified() override {
    FailIf(Step::kMarkModified);
    marked = true;
  }

  void Close() override {
    FailIf(Step::kClose);
    closed = true;
  }

 private:
  // The step fails once, on its call after the first fail_after.
  void FailIf(Step step) {
    if (fail_at != step || calls_of_failing_step_++ != fail_after) return;
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "fake(file)");
  }
  std::size_t Left(std::size_t offset) const {
    return offset < content.size() ? content.size() - offset : 0;
  }

  std::size_t calls_of_failing_step_ = 0;
  std::string path_ = "page.htm";
};

}  // namespace png2jpg
