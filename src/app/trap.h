#pragma once

#include <atomic>

namespace png2jpg {

/// The trap that each target of a launch, and each file and folder of a
/// walk, runs in: whatever a step throws, and whatever the cause, only
/// counts as a failure. What failed is never told apart; the box says the
/// same for every failure, once, after the last step.
class Trap {
 public:
  template <typename Step>
  void operator()(const Step& step) noexcept {
    try {
      step();
    } catch (...) {
      failed_ = true;
    }
  }

  bool failed() const { return failed_; }

 private:
  std::atomic<bool> failed_ = false;  // steps may run on several threads
};

}  // namespace png2jpg
