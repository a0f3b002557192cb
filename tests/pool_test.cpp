#include "walk/pool.h"

#include <gtest/gtest.h>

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

TEST(PoolTest, AtMostTheBoundOfJobsAreOnTheirWay) {
  // The first job ends only once the fifth has started: with a bound of 5
  // all five are added while none is told; the sixth is added only once
  // the first is told.
  constexpr std::size_t kMost = 5;
  constexpr int kJobs = 40;
  std::mutex mutex;
  std::condition_variable started;
  bool last_in_bound_started = false;
  bool waited_in_vain = false;
  std::atomic<int> told = 0;
  std::vector<int> told_when_started(kJobs, -1);
  {
    IntPool pool(
        2, kMost,
        [&](int& job) {
          told_when_started[static_cast<std::size_t>(job)] = told;
          std::unique_lock lock(mutex);
          if (job == static_cast<int>(kMost) - 1) {
            last_in_bound_started = true;
            started.notify_all();
          } else if (job == 0) {
            // A limit only so that a pool that never lets the job start
            // fails rather than hangs.
            waited_in_vain =
                !started.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return last_in_bound_started; });
          }
          return job;
        },
        [&](int&) { ++told; });
    for (int i = 0; i < kJobs; ++i) pool.Add(i);
  }
  EXPECT_FALSE(waited_in_vain);
  EXPECT_EQ(told, kJobs);
  for (int job = static_cast<int>(kMost); job < kJobs; ++job) {
    EXPECT_GE(told_when_started[static_cast<std::size_t>(job)],
              job - static_cast<int>(kMost) + 1)
        << "job " << job;
  }
}

TEST(PoolTest, AThreadThatCannotStartEndsThoseStartedAndIsThrown) {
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
      return std::thread([&running, body = std::move(body)] {
        body();
        --running;
      });
    };
    try {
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
