#include "walk/walk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os/limits.h"
#include "os/signal_hold.h"
#include "rewrite/diff.h"
#include "rewrite/found.h"
#include "rewrite/journal.h"
#include "walk/choice.h"
#include "walk/pool.h"

namespace png2jpg {
namespace {

// How often the walk's thread asks whether Ctrl-Z came while it waits for
// the workers: for room to hand them more files, or once it has handed
// every file over, for them to be done.
constexpr std::chrono::milliseconds kSignalsAskedEvery{10};

// A thread rewrites files on each processor the process may use, but no
// more than this many: a thread holds its buffers as long as it lives.
constexpr unsigned kMostWorkers = 64;

// At most this many batches of files per thread are on their way:
// waiting, being rewritten, or done and waiting for an earlier one to be
// told. The walk waits while that many are, so that few folders are held
// open.
constexpr std::size_t kInFlightPerWorker = 2;

// The walk hands the files it finds to the workers in batches of this many
// at most, each a job that one worker does, so that it takes the pool's
// lock, and wakes a worker, once for them all, and the worker can take the
// files through each step of their rewrite together (RewriteBatch).
constexpr std::size_t kFilesHandedAtOnce = 16;

// A group of files (RewriteBatch) ends once its files together are this
// long: what its writes leave to write back before its first sync, which a
// sync of a large file would wait for behind the rest, and the plans it
// keeps, stay small.
constexpr std::uint64_t kMostGroupBytes = std::uint64_t{1} << 20;

struct FoundFile {
  std::shared_ptr<Folder> folder;  // kept open until its files are done
  std::string name;
};

struct RewrittenFile {
  std::string path;
  bool named = false;  // whether its path could be made
  Outcome outcome;
  std::exception_ptr failure;  // of a batch's step, told with the file
  std::optional<Conversion> conversion;  // what a conversion walk decided
};

using FoundFiles = std::vector<FoundFile>;
using RewrittenFiles = std::vector<RewrittenFile>;
using Workers = OrderedPool<FoundFiles, RewrittenFiles>;

// Whether the walk ends early: a stop signal waits, or the caller says so.
bool Stopping(WalkCaller& caller) noexcept {
  try {
    return StopSignalWaiting() || !caller.GoOn();
  } catch (...) {
    // The signals cannot be asked about: then as if none came.
    return !caller.GoOn();
  }
}

// What waits of the signals, asked once for both; where that cannot be
// asked, as if none did.
WaitingSignals Waiting() noexcept {
  try {
    return SignalsWaiting();
  } catch (...) {
    // As Stopping, the walk goes on.
    return {};
  }
}

// What a step of a file's rewrite throws is kept with the file, and thrown
// again in the trap as the file is told (see Walk): the failures of a walk
// are then named in the order it found the files, among those it lists.
// Returns whether the step was taken.
template <typename Step>
bool Taken(RewrittenFile& done, const Step& step) {
  try {
    step();
    return true;
  } catch (...) {
    // Not handled here: thrown again as the file is told.
    done.failure = std::current_exception();
    return false;
  }
}

// Takes each file of `batch` with changes to write through the steps of its
// rewrite (FoundRewrite) a group at a time: each file of the group is
// surveyed, then each opened for writing, then written, its writeback begun,
// then each synced. The journal is so synced once for the group before its
// first write, and the waits for the device overlap, while every file is
// still told only once it is on the device, and fails alone. A group is at
// most `most` files, each held open from its Open to its Finish, and ends
// once its files are kMostGroupBytes long. Once a stop waits, no further file
// is surveyed or written: those left are as they were, not named, and so not
// told. Between files, Ctrl-Z may hold the worker (OrderedPool::PauseHere).
void RewriteBatch(FoundFiles& batch, RewrittenFiles& done, const Rules& rules,
                  WalkCaller& caller, Workers& workers, std::size_t most) {
  JournalBatch journal(rules.journal);
  // A file whose step fails takes no other.
  std::vector<std::unique_ptr<FoundRewrite>> steps(batch.size());
  // Whether a stop waits, asked between files, where Ctrl-Z may come too.
  const auto stopping = [&] {
    workers.PauseHere();
    return Stopping(caller);
  };
  bool stopped = false;
  std::size_t next = 0;
  std::vector<std::size_t> group;
  while (next < batch.size() && !stopped) {
    group.clear();
    std::uint64_t bytes = 0;
    while (next < batch.size() && group.size() < most) {
      // The pool asked before the batch, for its first file.
      if (next > 0 && stopping()) {
        stopped = true;
        break;
      }
      const std::size_t i = next++;
      if (!done[i].named) continue;
      bool writes = false;
      Taken(done[i], [&] {
        steps[i] = std::make_unique<FoundRewrite>(
            *batch[i].folder, batch[i].name, rules, &journal);
        writes = steps[i]->Survey();
      });
      if (!writes) {
        if (steps[i] != nullptr) done[i].outcome = steps[i]->outcome();
        steps[i].reset();
        continue;
      }
      group.push_back(i);
      bytes += steps[i]->length();
      if (bytes >= kMostGroupBytes) break;
    }
    if (!stopped) {
      for (const std::size_t i : group) {
        if (!Taken(done[i], [&] { steps[i]->Open(); })) steps[i].reset();
      }
    }
    // Written one after another, each once no stop waits; those after a
    // stop are left as they are.
    for (const std::size_t i : group) {
      if (steps[i] == nullptr) continue;
      stopped = stopped || stopping();
      if (!stopped) {
        if (!Taken(done[i], [&] { steps[i]->Write(); })) steps[i].reset();
        continue;
      }
      // Opened, it tells the journal that it was left.
      if (Taken(done[i], [&] {
            if (steps[i]->opened()) steps[i]->Leave();
          })) {
        done[i].named = false;
      }
      steps[i].reset();
    }
    // Written whole, each may wait for its sync while Ctrl-Z holds the walk.
    for (const std::size_t i : group) {
      if (steps[i] == nullptr) continue;
      workers.PauseHere();
      if (Taken(done[i], [&] { steps[i]->Finish(); })) {
        done[i].outcome = steps[i]->outcome();
      }
      steps[i].reset();
    }
    // What the batch holds yet: the records of files left.
    if (!group.empty()) Taken(done[group.back()], [&] { journal.Append(); });
  }
  for (; next < batch.size(); ++next) done[next].named = false;
}

// Where Ctrl-Z came, holds the workers between files and suspends the walk
// (the walk's thread answers it, while it walks and while it waits).
void SuspendIfAsked(Workers& workers) {
  if (Waiting().suspend) workers.WhileIdle(SuspendNow);
}

// The pool's threads count as holding what the walk's thread holds, as
// they do, so that a file's own hold on them does nothing.
std::thread StartHolding(std::function<void()> body) {
  return std::thread(HoldingAsHere(std::move(body)));
}

// At most this many folders below the one walked are open at once: those
// on the way down to the one the walk is in, and those that files on their
// way hold. With the workers' own files, a walk of any depth has a few
// dozen files open.
constexpr std::size_t kMostOpenFolders = 16;

// As many, where the process may have so few files open that a quarter of
// them is fewer (the first and the last on the way down stay open anyway).
std::size_t MostOpenFolders() noexcept {
  return std::clamp<std::size_t>(OpenFileLimit() / 4, 2, kMostOpenFolders);
}

// The folders the walk opened that are still open, whoever holds them: the
// walk itself, or the jobs of files found in them, which let them go on the
// workers' threads.
class OpenFolders {
 public:
  // Counts `folder` until the last one holding it lets it go.
  std::shared_ptr<Folder> Count(std::unique_ptr<Folder> folder) {
    {
      const std::lock_guard lock(mutex_);
      ++open_;
    }
    // Where the shared pointer cannot be made, it closes the folder at once,
    // and so counts it out again.
    return std::shared_ptr<Folder>(folder.release(), [this](Folder* closing) {
      delete closing;
      {
        const std::lock_guard lock(mutex_);
        --open_;
      }
      closed_.notify_one();
    });
  }

  bool Below(std::size_t most) {
    const std::lock_guard lock(mutex_);
    return open_ < most;
  }

  void WaitUntilBelow(std::size_t most) {
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [&] { return open_ < most; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  std::size_t open_ = 0;
};

struct IdHash {
  std::size_t operator()(const ObjectId& id) const noexcept {
    return std::hash<std::uint64_t>()(id.object) ^
           (std::hash<std::uint64_t>()(id.device) << 1);
  }
};

// A folder on the way down from the one walked to the one the walk is in.
struct Frame {
  std::shared_ptr<Folder> folder;  // null while closed
  std::string name;                // in the folder that holds it
  ObjectId id;
  // Its path is the start, this long, of the path of any folder below it:
  // kept so, not whole, the paths take room in proportion to the depth.
  std::size_t path_size;
  std::vector<Entry> entries;
  std::size_t next = 0;  // the first entry not walked yet
};

// The way down, a stack of frames of its own: a thread's stack is too
// small for a deep tree. It keeps at most MostOpenFolders() open: going
// deeper closes the oldest, but the one walked, which the rules may name
// as the root, and the one the walk is in; going back opens a closed one
// again through ".." from the one below it. The choice of entries goes
// down and back with it.
class WayDown {
 public:
  WayDown(OpenFolders& open, WalkCaller& caller, WalkChoice& choice)
      : open_(open),
        caller_(caller),
        choice_(choice),
        most_open_(MostOpenFolders()) {}

  // The folder the walk is in, with what it has yet to walk; null at the
  // end.
  Frame* Here() { return frames_.empty() ? nullptr : &frames_.back(); }

  // Lists `folder`, which is `id`, reached by `name`, and goes on in it.
  void Enter(const std::shared_ptr<Folder>& folder, const std::string& name,
             const ObjectId& id) {
    caller_.Guard(folder->path(), [&] {
      Frame frame{folder, name, id, folder->path().size(), folder->Entries()};
      // Its ignore files are part of it: where one cannot be read, the
      // folder fails.
      WalkChoice::FolderRules rules = choice_.Read(*folder, frame.entries);
      // Room first, so that once the folder is on the way down it has its
      // frame.
      if (frames_.size() == frames_.capacity()) {
        frames_.reserve(2 * frames_.size() + 1);
      }
      on_the_way_.insert(id);
      choice_.Enter(name, std::move(rules));
      frames_.push_back(std::move(frame));
    });
  }

  // Goes on in the subfolder `name` of the folder it is in, unless that is
  // one already on the way down (reached again through a bind mount).
  void Down(const std::string& name) {
    MakeRoom();
    const std::shared_ptr<Folder>& here = frames_.back().folder;
    std::shared_ptr<Folder> inner;
    ObjectId id;
    caller_.Guard(here->PathOf(name), [&] {
      inner = open_.Count(here->OpenFolder(name));
      id = inner->Id();
    });
    if (inner != nullptr && !on_the_way_.contains(id)) {
      Enter(inner, name, id);
    }
  }

  // Done with the folder it is in: goes back to the one that holds it,
  // opened again where it was closed. Where ".." is not that one (a folder
  // was moved meanwhile), that one fails, and what it had left is not
  // walked; the walk gets back to the one above it from the first, by the
  // names it took on the way down.
  void Back() {
    const std::shared_ptr<Folder> below = std::move(frames_.back().folder);
    Pop();
    bool cut = false;  // whether the way back through ".." is
    while (!frames_.empty() && frames_.back().folder == nullptr) {
      Frame& up = frames_.back();
      const std::string path = below->path().substr(0, up.path_size);
      caller_.Guard(path, [&] {
        if (cut) {
          up.folder = FromTheFirst();
          return;
        }
        MakeRoom();
        up.folder = open_.Count(below->OpenParent(path, up.id));
      });
      if (up.folder != nullptr) {
        open_from_ = frames_.size() - 1;
        return;
      }
      cut = true;
      Pop();
    }
  }

 private:
  // The last frame's folder, closed, as are all between it and the first:
  // reached from the first, each folder on the way checked to be the one
  // that was left.
  std::shared_ptr<Folder> FromTheFirst() {
    std::shared_ptr<Folder> folder = frames_.front().folder;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      MakeRoom();
      folder =
          open_.Count(folder->ReopenFolder(frames_[i].name, frames_[i].id));
    }
    return folder;
  }

  void Pop() {
    choice_.Leave();
    on_the_way_.erase(frames_.back().id);
    frames_.pop_back();
    open_from_ = std::min(open_from_, frames_.size());
  }

  // Makes room for one more open folder: closes the oldest on the way
  // down, but the first and the last, and where files on their way hold
  // the rest, waits for them.
  void MakeRoom() {
    while (!open_.Below(most_open_)) {
      if (open_from_ + 1 < frames_.size()) {
        frames_[open_from_++].folder.reset();
      } else {
        open_.WaitUntilBelow(most_open_);
      }
    }
  }

  OpenFolders& open_;
  WalkCaller& caller_;
  WalkChoice& choice_;
  const std::size_t most_open_;  // folders
  std::vector<Frame> frames_;
  std::unordered_set<ObjectId, IdHash> on_the_way_;
  // The frames from this one to the last are open, and the first; those in
  // between are closed.
  std::size_t open_from_ = 1;
};

// Walks `folder`, which is `id`, depth first. Returns false once a stop
// signal waits: the walk then ends early.
bool WalkInto(const std::shared_ptr<Folder>& folder, const ObjectId& id,
              WalkChoice& choice, OpenFolders& open, Workers& workers,
              WalkCaller& caller) {
  WayDown way(open, caller, choice);
  way.Enter(folder, {}, id);
  // The files found are handed to the workers a few at a time, and always
  // before the walk opens or closes a folder: the folders they hold count
  // among those open, which the walk may wait to see closed.
  FoundFiles found;
  // Hands those found as one batch, and starts the next. While the workers
  // have no room for it, Ctrl-Z is still answered: it holds them between
  // files.
  const auto hand = [&] {
    if (found.empty()) return;
    workers.AddAsking(std::move(found), kSignalsAskedEvery,
                      [&] { SuspendIfAsked(workers); });
    found.clear();
    found.reserve(kFilesHandedAtOnce);
  };
  found.reserve(kFilesHandedAtOnce);
  while (Frame* const here = way.Here()) {
    // Asked as a batch begins, and so once for each batch handed over and
    // each folder gone into or left: a worker asks again before each file
    // it begins. Those found and not handed over are not begun.
    if (found.empty()) {
      const WaitingSignals waiting = Waiting();
      if (waiting.stop || !caller.GoOn()) return false;
      if (waiting.suspend) workers.WhileIdle(SuspendNow);
    }
    if (here->next == here->entries.size()) {
      hand();
      way.Back();
      continue;
    }
    // Moved out: what was walked takes no more room.
    Entry entry = std::move(here->entries[here->next++]);
    if (const std::optional<Skip> why = choice.Judge(entry)) {
      caller.Skipped(*why);
    } else if (entry.kind == EntryKind::kFile) {
      found.push_back({here->folder, std::move(entry.name)});
      if (found.size() == kFilesHandedAtOnce) hand();
    } else {
      hand();
      way.Down(entry.name);
    }
  }
  return true;
}

// Walks `folder` and rewrites its files, or with `convert`, converts its
// PNG images and leaves every other file alone.
void Walk(const std::shared_ptr<Folder>& folder, const Rules& rules,
          WalkChoice& choice, WalkCaller& caller,
          const ConvertRules* convert = nullptr) {
  Rules walk_rules = rules;
  if (walk_rules.root == nullptr) walk_rules.root = folder.get();
  LinkedFiles linked;
  if (walk_rules.linked == nullptr) walk_rules.linked = &linked;
  // Held for the whole walk, by every thread: a stop signal ends it after
  // the files being written, never in the middle of one, and Ctrl-Z waits
  // for a moment when none is being written.
  const SignalHold hold(Holding::kStopsAndSuspends);
  // A diff is written as each file is read, in the walk's order: by one
  // thread.
  const unsigned threads =
      walk_rules.diff != nullptr
          ? 1u
          : std::clamp(UsableProcessors(), 1u, kMostWorkers);
  // Before the workers: the folders their jobs hold are counted out as the
  // jobs end.
  OpenFolders open;
  // A group's files are held open from their writes to their syncs: with
  // the folders and the files being read, a few dozen for each thread.
  const std::size_t most_in_group = std::clamp<std::size_t>(
      OpenFileLimit() / (4 * std::size_t{threads}), 1, kFilesHandedAtOnce);
  Workers workers(
      threads, kInFlightPerWorker * threads,
      [&](FoundFiles& batch) {
        RewrittenFiles done(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
          const FoundFile& found = batch[i];
          if (convert != nullptr && !HasPngName(found.name)) continue;
          // Its path too is made in the guard: that may fail for want of
          // memory, and then fails this file alone.
          caller.Guard(found.name, [&] {
            done[i].path = found.folder->PathOf(found.name);
            done[i].named = true;
          });
        }
        const DiffRules* const diff = walk_rules.diff;
        if (convert == nullptr && diff == nullptr) {
          // The pool is made by then: jobs are added only once it is.
          RewriteBatch(batch, done, walk_rules, caller, workers, most_in_group);
          return done;
        }
        // One file at a time; once a stop waits, no further one is begun.
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (i > 0 && Stopping(caller)) {
            for (; i < batch.size(); ++i) done[i].named = false;
            break;
          }
          if (!done[i].named) continue;
          const FoundFile& found = batch[i];
          caller.Guard(done[i].path, [&] {
            if (convert != nullptr) {
              done[i].conversion =
                  ConvertImage(*found.folder, found.name, *convert);
              return;
            }
            done[i].outcome = DiffFoundFile(
                *found.folder, found.name, walk_rules, diff->color, *diff->out);
          });
        }
        return done;
      },
      [&](RewrittenFiles& batch) {
        for (RewrittenFile& done : batch) {
          if (done.failure) {
            caller.Guard(done.path,
                         [&] { std::rethrow_exception(done.failure); });
          }
          if (done.conversion) {
            caller.Converted(done.path, *done.conversion);
          } else if (done.named && convert == nullptr) {
            caller.Tell(done.path, done.outcome);
          }
        }
      },
      StartHolding, [&] { return Stopping(caller); });
  WalkInto(folder, folder->Id(), choice, open, workers, caller);
  // Once every file is handed over, Ctrl-Z is still this thread's to answer
  // until the workers are done with them (a stop, they ask themselves), and
  // once more after: one that came while they did their last files holds
  // the walk before it ends, not the run after it.
  for (;;) {
    const bool done = workers.DoneWithin(kSignalsAskedEvery);
    SuspendIfAsked(workers);
    if (done) break;
  }
}

// The folder at `path`, walked with the ignore files above it too.
void WalkPath(const std::string& path, const Rules& rules,
              const WalkOptions& options, WalkCaller& caller,
              const ConvertRules* convert) {
  const std::shared_ptr<Folder> folder = OpenFolder(path);
  WalkChoice choice(options);
  choice.FindAbove(path);
  Walk(folder, rules, choice, caller, convert);
}

}  // namespace

void WalkOpenFolder(const std::shared_ptr<Folder>& folder, const Rules& rules,
                    const WalkOptions& options, WalkCaller& caller) {
  WalkChoice choice(options);
  Walk(folder, rules, choice, caller);
}

void WalkFolder(const std::string& path, const Rules& rules,
                const WalkOptions& options, WalkCaller& caller) {
  WalkPath(path, rules, options, caller, nullptr);
}

void ConvertFolder(const std::string& path, const ConvertRules& rules,
                   const WalkOptions& options, WalkCaller& caller) {
  WalkPath(path, Rules{}, options, caller, &rules);
}

}  // namespace png2jpg
