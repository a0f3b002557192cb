#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace png2jpg {

/// Starts a thread that runs `body`; throws std::system_error where no
/// thread can be had. The pool's seam, so that a failure to start one can
/// be made at will.
using StartThread = std::function<std::thread(std::function<void()> body)>;

inline std::thread StartStdThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

/// A few threads that do jobs as they are added, and tell what each job
/// gave in the order the jobs were added, whatever order they end in, so
/// that what is told is the same on every run. Add waits while `most` jobs
/// are on their way (waiting, being done, or done and waiting for an
/// earlier one to be told), so that what a job holds and what waits to be
/// told stays small.
///
/// `work` runs on the pool's threads, several at once, and must not throw:
/// a job deals with its own failure (the walk runs each in its trap).
/// `tell` runs one job's result at a time, on whichever thread ends the
/// job that lets it be told, and must not throw either.
template <typename Job, typename Result>
class OrderedPool {
 public:
  using Work = std::function<Result(Job&)>;
  using Tell = std::function<void(Result&)>;

  /// Starts `threads` threads (at least one). If one cannot be started,
  /// those already started end, and the failure is thrown.
  OrderedPool(unsigned threads, std::size_t most, Work work, Tell tell,
              const StartThread& start = StartStdThread)
      : most_(most < 1 ? 1 : most),
        work_(std::move(work)),
        tell_(std::move(tell)) {
    if (threads < 1) threads = 1;
    // Room for all first: a thread started is never dropped unjoined.
    threads_.reserve(threads);
    try {
      for (unsigned i = 0; i < threads; ++i)
        threads_.push_back(start([this] { Run(); }));
    } catch (...) {
      // Not handled here: the threads already started end, then the
      // failure goes on to the caller.
      Finish();
      throw;
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { Finish(); }

  /// Adds a job once fewer than `most` are on their way.
  void Add(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return added_ - told_ < most_; });
    jobs_.push_back({std::move(job), added_++});
    ready_.notify_one();
  }

  /// Lets the threads end once every job added is done and told, and waits
  /// for them.
  void Finish() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  struct Numbered {
    Job job;
    std::uint64_t number;  // in the order added
  };

  void Run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Numbered next = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Result result = work_(next.job);
      TellInOrder(next.number, std::move(result));
    }
  }

  // Tells this result and every later one already done, once every earlier
  // one has been told.
  void TellInOrder(std::uint64_t number, Result result) {
    {
      const std::lock_guard lock(mutex_);
      done_.emplace(number, std::move(result));
      for (auto next = done_.begin();
           next != done_.end() && next->first == told_;
           next = done_.erase(next)) {
        tell_(next->second);
        ++told_;
      }
    }
    room_.notify_all();
  }

  const std::size_t most_;
  const Work work_;
  const Tell tell_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Numbered> jobs_;
  std::map<std::uint64_t, Result> done_;  // done, not yet told
  std::uint64_t added_ = 0;
  std::uint64_t told_ = 0;  // in the order added
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace png2jpg
