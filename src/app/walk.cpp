#include "app/walk.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os/dir.h"
#include "os/signal_hold.h"
#include "rewrite/rewrite.h"

namespace png2jpg {
namespace {

// At most this many threads rewrite files: most of a file's time is spent
// waiting for the system (its reads, and above all the sync that puts it
// on the disk), which threads overlap; more gain little.
constexpr unsigned kMostWorkers = 8;

struct Job {
  std::shared_ptr<Folder> folder;  // kept open until its files are done
  std::string name;
  std::uint64_t number = 0;  // in the order the walk found them
};

// At most this many files per thread are on their way: waiting, being
// rewritten, or done and waiting for an earlier one to be told.
constexpr std::size_t kInFlightPerWorker = 4;

// The files of a walk, rewritten by a few threads as the walk finds them,
// each in the trap, and told to the tally in the order the walk found them,
// so that a listing is the same on every run. The walk waits while enough
// files are on their way, so that few folders are held open and what
// waits to be told stays small.
class Workers {
 public:
  Workers(unsigned count, const Rules& rules, Trap& trap, Tally& tally)
      : rules_(rules), trap_(trap), tally_(tally) {
    try {
      for (unsigned i = 0; i < count; ++i)
        threads_.emplace_back([this] { Work(); });
    } catch (...) {
      // Not handled here: the threads already started end, then the
      // failure goes on to the trap of the walk.
      Finish();
      throw;
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Finish(); }

  void Add(std::shared_ptr<Folder> folder, std::string name) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return found_ - told_ < kInFlightPerWorker * threads_.size();
    });
    jobs_.push_back({std::move(folder), std::move(name), found_++});
    ready_.notify_one();
  }

  // Lets the threads end once every file added is done, and waits for them.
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
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::string path = job.folder->PathOf(job.name);
      Outcome outcome;
      trap_(path,
            [&] { outcome = RewriteFoundFile(*job.folder, job.name, rules_); });
      Done(job.number, std::move(path), std::move(outcome));
    }
  }

  // Tells the tally of this file and of every later one already done, once
  // every earlier one has been told.
  void Done(std::uint64_t number, std::string path, Outcome outcome) {
    {
      const std::lock_guard lock(mutex_);
      done_.emplace(number, Result{std::move(path), std::move(outcome)});
      for (auto next = done_.begin();
           next != done_.end() && next->first == told_;
           next = done_.erase(next)) {
        tally_.Done(next->second.path, next->second.outcome);
        ++told_;
      }
    }
    room_.notify_all();
  }

  const Rules& rules_;
  Trap& trap_;
  Tally& tally_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  struct Result {
    std::string path;
    Outcome outcome;
  };
  std::map<std::uint64_t, Result> done_;  // done, not yet told
  std::uint64_t found_ = 0;               // files added
  std::uint64_t told_ = 0;                // files told, in order
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// `way_down`: the folders from the one named to this one, this one last.
// Returns false once a stop signal waits: the walk then ends early.
bool Walk(const std::shared_ptr<Folder>& folder,
          const std::vector<ObjectId>& way_down, Workers& workers, Trap& trap) {
  std::vector<Entry> entries;
  trap(folder->path(), [&] { entries = folder->Entries(); });
  for (const Entry& entry : entries) {
    if (StopSignalWaiting()) return false;
    if (entry.hidden) continue;
    if (entry.kind == EntryKind::kFile) {
      workers.Add(folder, entry.name);
    } else if (entry.kind == EntryKind::kFolder) {
      bool go_on = true;
      trap(folder->PathOf(entry.name), [&] {
        const std::shared_ptr<Folder> inner = folder->OpenFolder(entry.name);
        const ObjectId id = inner->Id();
        if (std::find(way_down.begin(), way_down.end(), id) != way_down.end()) {
          return;
        }
        std::vector<ObjectId> deeper = way_down;
        deeper.push_back(id);
        go_on = Walk(inner, deeper, workers, trap);
      });
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace

void WalkFolder(const std::string& path, const Rules& rules, Trap& trap,
                Tally& tally) {
  trap(path, [&] {
    const std::shared_ptr<Folder> folder = OpenFolder(path);
    // Without a root of its own, the folder walked is the site's root.
    Rules walk_rules = rules;
    if (walk_rules.root == nullptr) walk_rules.root = folder.get();
    // Held for the whole walk, by every thread: a stop signal ends it
    // after the files being written, never in the middle of one.
    const SignalHold hold;
    Workers workers(
        std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers),
        walk_rules, trap, tally);
    Walk(folder, {folder->Id()}, workers, trap);
  });
}

}  // namespace png2jpg
