#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
/// are waiting or being done, so that what jobs hold stays small, or while
/// kResultsPerJob times as many results wait for an earlier one to be
/// told: a slow job holds the telling back, not the other threads.
/// Once stopped, no job is begun: those being done are done and told, and
/// those waiting are dropped.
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

  /// Asked before each job is begun: true stops the pool (see Stop). It
  /// must not throw. Asked on a pool's thread without the pool's lock:
  /// after the thread's last job, before that job's result is told, or
  /// once it is woken for a job.
  using Stopping = std::function<bool()>;

  /// Starts `threads` threads (at least one). If one cannot be started,
  /// those already started end, and the failure is thrown.
  OrderedPool(unsigned threads, std::size_t most, Work work, Tell tell,
              const StartThread& start = StartStdThread, Stopping stopping = {})
      : most_(most < 1 ? 1 : most),
        work_(std::move(work)),
        tell_(std::move(tell)),
        stopping_(std::move(stopping)),
        done_(most_ * (kResultsPerJob + 1)) {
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

  /// How many results may wait to be told, for each job that may be on its
  /// way.
  static constexpr std::size_t kResultsPerJob = 8;

  /// Adds a job once there is room for it; once stopped, drops it.
  void Add(Job job) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    AddAll(one);
  }

  /// Adds a job as Add does, and while it waits for room, runs `meanwhile`
  /// every `every`, without the lock (it may call WhileIdle). Where that
  /// throws, the job is not added, and the failure goes on.
  template <typename Duration, typename Meanwhile>
  void AddAsking(Job job, const Duration& every, const Meanwhile& meanwhile) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    AddAllAsking(one, every, meanwhile);
  }

  /// Adds the jobs in their order, each once there is room for it, and
  /// empties `jobs`; once stopped, drops those left. Under one lock while
  /// there is room: the thread that adds them wakes at most one thread for
  /// them, and each thread woken wakes the next while jobs are left.
  void AddAll(std::vector<Job>& jobs) {
    AddAllAsking(jobs, std::chrono::hours(1), [] {});
  }

  /// Adds the jobs as AddAll does, and while it waits for room, runs
  /// `meanwhile` as AddAsking does. Where that throws, those not added yet
  /// are not.
  template <typename Duration, typename Meanwhile>
  void AddAllAsking(std::vector<Job>& jobs, const Duration& every,
                    const Meanwhile& meanwhile) {
    std::unique_lock lock(mutex_);
    std::size_t added = 0;
    for (; added < jobs.size(); ++added) {
      if (!HasRoom()) {
        WakeOneFor();
        ++adding_;
        while (!room_.wait_for(lock, every,
                               [&] { return stopped_ || HasRoom(); })) {
          lock.unlock();
          try {
            meanwhile();
          } catch (...) {
            // Not handled here: counted out, then the failure goes on.
            lock.lock();
            --adding_;
            throw;
          }
          lock.lock();
        }
        --adding_;
      }
      if (stopped_) break;
      jobs_.push_back({std::move(jobs[added]), added_++});
    }
    WakeOneFor();
    lock.unlock();
    jobs.clear();
  }

  /// Begins no more jobs: those waiting are dropped, never told.
  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      StopLocked();
    }
    room_.notify_all();
  }

  /// Runs `step` while no job is being done, and begins none meanwhile.
  template <typename Step>
  void WhileIdle(const Step& step) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    pause_asked_.store(true, std::memory_order_relaxed);
    idle_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
    // Not handled here: the pool goes on, then the failure goes on.
    try {
      step();
    } catch (...) {
      Resume();
      throw;
    }
    Resume();
  }

  /// Called by a job between the parts it may be held between (the files
  /// of a batch): while WhileIdle waits for the jobs being done, this one
  /// waits here, and counts as not being done, until the step is over.
  /// Costs one load of an atomic otherwise.
  void PauseHere() {
    if (!pause_asked_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_);
    if (!paused_) return;
    --running_;
    if (running_ == 0) idle_.notify_all();
    resumed_.wait(lock, [&] { return !paused_; });
    ++running_;
  }

  /// Waits until every job added is done and told (or dropped, once
  /// stopped), for `most` at the longest; returns whether they are.
  template <typename Duration>
  bool DoneWithin(const Duration& most) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, most,
                          [&] { return jobs_.empty() && running_ == 0; });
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

  bool HasRoom() const {
    return jobs_.size() + running_ < most_ &&
           done_count_ < most_ * kResultsPerJob;
  }

  // Wakes a thread for the jobs waiting where every thread that is up is
  // doing one: one that is up takes the next as soon as its own is done,
  // and one woken is a system call.
  void WakeOneFor() {
    if (!jobs_.empty() && awake_ == running_) ready_.notify_one();
  }

  void Run() {
    const auto ready = [&] {
      return (closed_ || !jobs_.empty()) && (!paused_ || jobs_.empty());
    };
    std::unique_lock lock(mutex_);
    ++awake_;
    // Whether to stop, asked since this thread's last job, without the
    // lock, which the other threads want meanwhile (it may be a system
    // call).
    bool asked = false;
    bool stop = false;
    for (;;) {
      if (!ready()) {
        asked = false;  // asked before the wait, it is asked again
        do {
          --awake_;
          ready_.wait(lock);
          ++awake_;
        } while (!ready());
      }
      if (!jobs_.empty() && stopping_ && !asked) {
        lock.unlock();
        stop = stopping_();
        asked = true;
        lock.lock();
        continue;  // the jobs are looked at again
      }
      if (asked && stop) {
        StopLocked();
        room_.notify_all();
      }
      if (jobs_.empty()) return;
      Numbered next = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      WakeOneFor();
      lock.unlock();
      Result result = work_(next.job);
      asked = static_cast<bool>(stopping_);
      stop = asked && stopping_();
      lock.lock();
      // Told, and the next job taken, under the same lock.
      TellInOrder(next.number, std::move(result));
      if (adding_ > 0 && HasRoom()) room_.notify_all();
    }
  }

  // Jobs are begun in the order added, so those dropped come after every
  // one begun, and these are all still told.
  void StopLocked() {
    stopped_ = true;
    jobs_.clear();
  }

  void Resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
      pause_asked_.store(false, std::memory_order_relaxed);
    }
    ready_.notify_all();
    resumed_.notify_all();
  }

  // Tells this result and every later one already done, once every earlier
  // one has been told. Called with the lock held.
  void TellInOrder(std::uint64_t number, Result result) {
    --running_;
    if (running_ == 0) idle_.notify_all();
    done_[static_cast<std::size_t>(number % done_.size())] = std::move(result);
    ++done_count_;
    for (;;) {
      std::optional<Result>& next =
          done_[static_cast<std::size_t>(told_ % done_.size())];
      if (!next) break;
      tell_(*next);
      next.reset();
      --done_count_;
      ++told_;
    }
  }

  const std::size_t most_;
  const Work work_;
  const Tell tell_;
  const Stopping stopping_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::condition_variable resumed_;  // for jobs held in PauseHere
  std::size_t running_ = 0;          // jobs being done
  std::size_t awake_ = 0;            // threads not waiting for a job
  bool stopped_ = false;
  bool paused_ = false;
  // As paused_, for PauseHere to ask without the lock.
  std::atomic<bool> pause_asked_ = false;
  std::deque<Numbered> jobs_;
  // Done, not yet told, by number: no more than this many can be added and
  // not yet told (see Add).
  std::vector<std::optional<Result>> done_;
  std::size_t done_count_ = 0;
  std::size_t adding_ = 0;  // threads waiting for room to add
  std::uint64_t added_ = 0;
  std::uint64_t told_ = 0;  // in the order added
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace png2jpg
