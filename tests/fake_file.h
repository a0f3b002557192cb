#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os/file.h"

namespace png2jpg {

/// A file held in memory that can be told to fail at any step, to move few
/// bytes per call, to let another program act on it before a read or a
/// write, to grant, refuse or break an exclusive hold, or to fill up as a
/// copy-on-write disk does. It notes the pages that were written.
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
  ObjectId id{1, 1};
  std::uint64_t links = 1;  // its names
  std::int64_t modified = 0;  // its modification time
  Step fail_at = Step::kNone;
  std::size_t most_per_call = std::numeric_limits<std::size_t>::max();
  std::size_t fail_after = 0;  // calls of that step that succeed before it
  // Runs before each read, as another program acting on the file would.
  std::function<void(std::uint64_t offset, std::string& content)> on_read;
  // Another program writing the file just before each write of this one
  // (its number, from 0, is given). While the hold stands, that program's
  // open waits: the hold breaks, and its edit comes when the hold is let go.
  std::function<void(std::size_t write, std::string& content)> other_writer;
  bool grant_hold = false;  // whether TryHoldExclusive is granted
  // Whether the program whose open broke the hold closes the file once it
  // has written, so that the hold can be had again.
  bool other_closes = false;
  // How many writes a hold stands for before another program asks for the
  // file and it breaks.
  std::size_t hold_lasts = std::numeric_limits<std::size_t>::max();
  // A full copy-on-write disk: the first write longer than a page moves only
  // up to its first page edge, and every write after it fails with ENOSPC,
  // the mend too. A write of at most a page is reserved whole or not at all.
  bool full_disk = false;
  std::uint64_t block_size = 4096;
  static constexpr std::size_t kPage = 4096;
  std::set<std::size_t> pages_written;  // what a file with holes would fill
  std::size_t writes = 0;
  bool held = false;
  bool synced = false;
  bool marked = false;
  bool closed = false;

  const std::string& path() const override { return path_; }
  ObjectId Id() override { return id; }
  std::uint64_t Links() override { return links; }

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
    if (other_writer) {
      if (held && !broken_) {
        broken_ = true;
        waiting_.push_back(writes);
      } else if (!held) {
        other_writer(writes, content);
      }
    }
    const auto offset = static_cast<std::size_t>(at);
    ++writes;
    std::size_t n = std::min(size, most_per_call);
    if (full_disk) {
      if (disk_full_) {
        throw std::system_error(
            std::make_error_code(std::errc::no_space_on_device), "fake(file)");
      }
      if (n > kPage) {
        n = kPage - offset % kPage;
        disk_full_ = true;
      }
    }
    if (content.size() < offset + n) content.resize(offset + n);
    content.replace(offset, n, data, n);
    for (std::size_t page = offset / kPage; page <= (offset + n - 1) / kPage;
         ++page) {
      pages_written.insert(page);
    }
    return n;
  }

  std::uint64_t BlockSize() override { return block_size; }

  // While the program that broke the hold keeps the file open, it cannot
  // be had again; once that one closes it (other_closes), it can.
  bool TryHoldExclusive() override {
    if (other_closes && (broken_ || writes >= hold_lasts)) {
      broken_ = false;
      hold_lasts = std::numeric_limits<std::size_t>::max();
    }
    held = grant_hold && !broken_;
    return held;
  }

  bool HoldsExclusive() override {
    return held && !broken_ && writes < hold_lasts;
  }

  void ReleaseExclusive() override {
    if (!held) return;
    held = false;
    // The waiting program's open goes on, and it writes.
    for (const std::size_t write : waiting_) other_writer(write, content);
    waiting_.clear();
  }

  // A hold here is never taken away; it only breaks.
  void CheckHoldKept() override {}

  void CheckWritableUpTo(std::uint64_t /*end*/) override {
    FailIf(Step::kCheckWritable);
  }

  // Held in memory, the file has nothing to begin putting anywhere.
  void StartSync() override {}

  void Sync() override {
    FailIf(Step::kSync);
    synced = true;
  }

  void MarkModified() override {
    FailIf(Step::kMarkModified);
    marked = true;
  }

  std::int64_t ModifiedTime() override { return modified; }
  void SetModifiedTime(std::int64_t nanoseconds) override {
    modified = nanoseconds;
  }

  void Close() override {
    FailIf(Step::kClose);
    ReleaseExclusive();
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
  bool broken_ = false;
  bool disk_full_ = false;
  std::vector<std::size_t> waiting_;
  std::string path_ = "page.htm";
};

}  // namespace png2jpg
