/*
 * Checks that an OrderedPool runs jobs on several threads yet tells their results one at a time,
 * in the order added. The pools mostly live in an inner block: the end of the pool waits for its
 * jobs, so the checks after the block see the final state, and whatever the jobs refer to is
 * declared before it. Results go into plain vectors without a lock, which relies on the pool never
 * telling two at once.
 */
#include "walk/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace png2jpg {
namespace {

using IntPool = OrderedPool<int, int>;

TEST(PoolTest, TellsInTheOrderAddedWhateverOrderJobsEndIn) {
  constexpr int kJobs = 400;
  // The fixed seed repeats the same durations from run to run. They are drawn beforehand, since
  // the job threads could not share the generator without a lock.
  std::mt19937 random(7);
  std::vector<std::chrono::microseconds> takes;
  for (int i = 0; i < kJobs; ++i)
    takes.emplace_back(std::uniform_int_distribution<int>(0, 300)(random));
  std::vector<int> told;
  {
    IntPool pool(
        6, 24,
        [&](int& job) {
          std::this_thread::sleep_for(takes[static_cast<std::size_t>(job)]);
          return job * 10;
        },
        [&](int& result) { told.push_back(result); });
    for (int i = 0; i < kJobs; ++i) pool.Add(i);
    // Its end waits for every job, and tells each.
  }
  ASSERT_EQ(told.size(), std::size_t{kJobs});
  for (int i = 0; i < kJobs; ++i)
    EXPECT_EQ(told[static_cast<std::size_t>(i)], i * 10);
}

// The batch of 24 is three times the room of 8, so AddAll has to wait for space while jobs finish.
TEST(PoolTest, JobsAddedAtOnceAreToldInOrderAndTakeEveryThread) {
  // Each job waits long (as a sync does): the threads woken one by the
  // other all take one, and the batch, larger than the room, is all done.
  constexpr unsigned kThreads = 4;
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::vector<int> told;
  std::vector<int> batch;
  for (int i = 0; i < 24; ++i) batch.push_back(i);
  {
    IntPool pool(
        kThreads, 2 * kThreads,
        [&](int& job) {
          const int now = ++running;
          int most = most_running.load();
          // Raises the maximum without a lock. A failed exchange reloads most: if now is 3 and
          // another thread has just stored 4, the loop ends and the 4 stays.
          while (now > most && !most_running.compare_exchange_weak(most, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --running;
          return job;
        },
        [&](int& result) { told.push_back(result); });
    pool.AddAll(batch);
    // AddAll takes the jobs out of the vector it is given.
    EXPECT_TRUE(batch.empty());
  }
  std::vector<int> all(24);
  for (int i = 0; i < 24; ++i) all[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(told, all);
  EXPECT_EQ(most_running.load(), static_cast<int>(kThreads));
}

TEST(PoolTest, AtMostTheBoundOfJobsAreWaitingOrBeingDone) {
  constexpr std::size_t kMost = 5;
  constexpr int kJobs = 400;
  std::atomic<int> finished = 0;
  int most_ahead = 0;
  {
    IntPool pool(
        3, kMost,
        [&](int& job) {
          std::this_thread::sleep_for(std::chrono::microseconds(job % 7 * 50));
          // Counted before the job returns, so finished is never behind the pool's own count and
          // the difference below cannot come out too large.
          ++finished;
          return job;
        },
        [](int&) {});
    for (int i = 0; i < kJobs; ++i) {
      pool.Add(i);
      // With 12 jobs added and 7 finished, 5 are waiting or being done. Only this thread touches
      // most_ahead, so it need not be atomic.
      most_ahead = std::max(most_ahead, i + 1 - finished.load());
    }
  }
  EXPECT_LE(most_ahead, static_cast<int>(kMost));
  EXPECT_EQ(most_ahead, static_cast<int>(kMost));  // and the bound is used
}

// Job 20 can begin only if finished jobs that wait to be told do not count against the bound of 4;
// otherwise job 0 would wait for it in vain.
TEST(PoolTest, ASlowJobHoldsBackTheTellingNotTheOtherJobs) {
  // The first job ends only once the twentieth is done, far beyond the
  // bound of jobs on their way: the others go on meanwhile.
  constexpr int kJobs = 40;
  std::mutex mutex;
  std::condition_variable done;
  bool twentieth_done = false;
  bool waited_in_vain = false;
  std::vector<int> told;
  {
    IntPool pool(
        3, 4,
        [&](int& job) {
          std::unique_lock lock(mutex);
          if (job == 0) {
            // Waiting gives up the mutex, which the other jobs need. The time limit turns a pool
            // that is stuck into a failed check instead of a test that hangs.
            waited_in_vain = !done.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return twentieth_done; });
          } else if (job == 20) {
            twentieth_done = true;
            done.notify_all();
          }
          return job;
        },
        [&](int& result) { told.push_back(result); });
    for (int i = 0; i < kJobs; ++i) pool.Add(i);
  }
  EXPECT_FALSE(waited_in_vain);
  ASSERT_EQ(told.size(), std::size_t{kJobs});
  for (int i = 0; i < kJobs; ++i)
    EXPECT_EQ(told[static_cast<std::size_t>(i)], i);
}

TEST(PoolTest, StoppedItBeginsNoMoreJobsAndTellsEveryOneBegun) {
  constexpr unsigned kThreads = 2;
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::vector<int> begun;
  std::vector<int> told;
  unsigned begun_once_stopped = 0;
  {
    IntPool pool(
        kThreads, 4,
        [&](int& job) {
          // Guards begun and the counter, and makes testing and setting stop one step with
          // recording the job.
          const std::lock_guard lock(mutex);
          // Others may begin jobs while job 5 runs: what counts is what
          // is begun after the stop.
          if (stop) ++begun_once_stopped;
          begun.push_back(job);
          if (job == 5) stop = true;
          return job;
        },
        [&](int& result) { told.push_back(result); }, StartStdThread,
        [&] { return stop.load(); });
    // Once stopped, what is added is dropped, and adding never waits.
    for (int i = 0; i < 1000; ++i) pool.Add(i);
  }
  // Threads may reach the lock in another order than they took their jobs, so begun is sorted.
  // What was told must already be in order and is compared as it is.
  std::sort(begun.begin(), begun.end());
  EXPECT_EQ(told, begun);
  ASSERT_TRUE(stop);
  // A thread that asked just before the stop may still begin the job it
  // took; none begins another.
  EXPECT_LE(begun_once_stopped, kThreads);
  EXPECT_LT(begun.size(), 1000u);
}

TEST(PoolTest, WhileIdleNoJobIsBeingDone) {
  std::atomic<int> running = 0;
  std::vector<int> seen_running;
  {
    IntPool pool(
        4, 8,
        [&](int& job) {
          ++running;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running;
          return job;
        },
        [](int&) {});
    for (int i = 0; i < 200; ++i) {
      pool.Add(i);
      // Called for i = 0, 20, up to 180, which makes the ten zeros expected below.
      if (i % 20 == 0) pool.WhileIdle([&] { seen_running.push_back(running); });
    }
  }
  EXPECT_EQ(seen_running, std::vector<int>(10, 0));
}

TEST(PoolTest, AThreadThatCannotStartEndsThoseStartedAndIsThrown) {
  // Of four threads, the first, the second and the last fail to start.
  for (const unsigned fails_at : {0u, 1u, 3u}) {
    std::atomic<unsigned> running = 0;
    unsigned starts = 0;
    const StartThread start = [&](std::function<void()> body) {
      if (starts == fails_at) {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again),
            "thread");
      }
      ++starts;
      ++running;
      // The count falls only after the body has returned, so zero means that the threads started
      // have left the pool's code.
      return std::thread([&running, body = std::move(body)] {
        body();
        --running;
      });
    };
    try {
      // A constructor that throws gets no destructor call, so it has to end and join the threads
      // already started itself.
      IntPool pool(
          4, 8, [](int& job) { return job; }, [](int&) {}, start);
      ADD_FAILURE() << "no failure to start thread " << fails_at;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(starts, fails_at);
    EXPECT_EQ(running, 0u) << "after a failure at thread " << fails_at;
  }
}

}  // namespace
}  // namespace png2jpg
