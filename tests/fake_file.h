#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "rewrite/file.h"

namespace png2jpg {

/// A file held in memory that can be told to fail at any step, to shrink
/// after its length was taken, or to move few bytes per call.
class FakeFile final : public File {
 public:
  enum class Step { kNone, kLength, kRead, kRewind, kWrite, kClose };

  explicit FakeFile(std::string initial) : content(std::move(initial)) {}

  std::string content;
  Step fail_at = Step::kNone;
  std::size_t most_per_call = std::numeric_limits<std::size_t>::max();
  std::size_t shrink_to = std::string::npos;  // applied after Length
  std::size_t writes = 0;
  bool closed = false;

  std::uint64_t Length() override {
    FailIf(Step::kLength);
    const std::uint64_t length = content.size();
    if (shrink_to != std::string::npos) content.resize(shrink_to);
    return length;
  }

  std::size_t Read(char* data, std::size_t size) override {
    FailIf(Step::kRead);
    const std::size_t n = std::min({size, most_per_call, Left()});
    content.copy(data, n, position_);
    position_ += n;
    return n;
  }

  void Rewind() override {
    FailIf(Step::kRewind);
    position_ = 0;
  }

  std::size_t Write(const char* data, std::size_t size) override {
    FailIf(Step::kWrite);
    ++writes;
    const std::size_t n = std::min(size, most_per_call);
    if (content.size() < position_ + n) content.resize(position_ + n);
    content.replace(position_, n, data, n);
    position_ += n;
    return n;
  }

  void Close() override {
    FailIf(Step::kClose);
    closed = true;
  }

 private:
  void FailIf(Step step) const {
    if (fail_at == step) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "fake(file)");
    }
  }
  std::size_t Left() const {
    return content.size() > position_ ? content.size() - position_ : 0;
  }

  std::size_t position_ = 0;
};

}  // namespace png2jpg
