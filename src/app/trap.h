#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "os/error.h"

namespace png2jpg {

/// The trap that each target of a launch, and each file and folder of a
/// walk, runs in: whatever a step throws only counts as a failure of what
/// the step worked on, and the run goes on. The box, shown once after the
/// last step, says the same for every failure; where the user asked to
/// hear which failed and why, `on_failure` is told.
class Trap {
 public:
  /// Told of each failure: the path of what failed (the step's), the call
  /// that failed where the failure names one (see Failure; else empty), and
  /// why.
  using OnFailure = std::function<void(
      std::string_view path, std::string_view call, std::string_view reason)>;

  Trap() = default;
  explicit Trap(OnFailure on_failure) : on_failure_(std::move(on_failure)) {}

  /// Runs step, which works on path. Steps may run on several threads.
  template <typename Step>
  void operator()(std::string_view path, const Step& step) noexcept {
    try {
      step();
    } catch (const std::system_error& e) {
      const auto* failure = dynamic_cast<const Failure*>(&e);
      // Standard output is gone: the reader wants no more, and there is
      // no one to show a box to about it.
      Failed(path, failure != nullptr ? CallOf(path, *failure) : std::string(),
             e.code().message(), e.code() == std::errc::broken_pipe);
    } catch (const std::bad_alloc&) {
      Failed(path, {}, "out of memory");
    } catch (const std::exception& e) {
      Failed(path, {}, e.what());
    } catch (...) {
      Failed(path, {}, "failed");
    }
  }

  /// The call that failed, as a failure line names it: with the file it
  /// was made on, where that is another than the step's own (the journal
  /// whose sync failed before a page's writes), so that the line does not
  /// blame the page. The step's file under a longer form of its path (from
  /// the root, with a \\?\ prefix) ends with the step's path: that is
  /// the same file.
  static std::string CallOf(std::string_view path, const Failure& failure) {
    const auto ends_with = [](std::string_view longer, std::string_view end) {
      if (!longer.ends_with(end)) return false;
      if (longer.size() == end.size()) return true;
      const char before = longer[longer.size() - end.size() - 1];
      return before == '/' || before == '\\';
    };
    const std::string_view on = failure.path();
    if (on.empty() || ends_with(on, path) || ends_with(path, on)) {
      return failure.call();
    }
    return failure.call() + "(" + failure.path() + ")";
  }

  bool failed() const { return failed_; }
  /// Whether every failure was one that ends the run without the box.
  bool quiet() const { return failures_ > 0 && failures_ == broken_pipes_; }
  /// Whether a reader of standard output has gone: nothing more is worth
  /// writing there.
  bool pipe_broken() const { return broken_pipes_ > 0; }
  std::size_t failures() const { return failures_; }

 private:
  void Failed(std::string_view path, std::string_view call,
              const std::string& reason, bool broken_pipe = false) noexcept {
    failed_ = true;
    ++failures_;
    if (broken_pipe) ++broken_pipes_;
    if (!on_failure_) return;
    try {
      on_failure_(path, call, reason);
    } catch (...) {
      // Telling of it failed too: the failure still counts, and the box
      // still comes.
    }
  }

  OnFailure on_failure_;
  std::atomic<bool> failed_ = false;
  std::atomic<std::size_t> failures_ = 0;
  std::atomic<std::size_t> broken_pipes_ = 0;
};

}  // namespace png2jpg
