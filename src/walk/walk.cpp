#include "walk/walk.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "os/signal_hold.h"
#include "walk/pool.h"

namespace png2jpg {
namespace {

// At most this many threads rewrite files: most of a file's time is spent
// waiting for the system (its reads, and above all the sync that puts it
// on the disk), which threads overlap; more gain little.
constexpr unsigned kMostWorkers = 8;

// At most this many files per thread are on their way: waiting, being
// rewritten, or done and waiting for an earlier one to be told. The walk
// waits while that many are, so that few folders are held open.
constexpr std::size_t kInFlightPerWorker = 4;

struct FoundFile {
  std::shared_ptr<Folder> folder;  // kept open until its files are done
  std::string name;
};

struct RewrittenFile {
  std::string path;
  bool named = false;  // whether its path could be made
  Outcome outcome;
};

using Workers = OrderedPool<FoundFile, RewrittenFile>;

// `way_down`: the folders from the one walked to this one, this one last.
// Returns false once a stop signal waits: the walk then ends early.
// Whether the walk ends early: a stop signal waits, or the caller says so.
bool Stopping(WalkCaller& caller) noexcept {
  try {
    return StopSignalWaiting() || !caller.GoOn();
  } catch (...) {
    // The signals cannot be asked about: then as if none came.
    return !caller.GoOn();
  }
}

bool WalkInto(const std::shared_ptr<Folder>& folder,
              const std::vector<ObjectId>& way_down, Workers& workers,
              WalkCaller& caller) {
  std::vector<Entry> entries;
  caller.Guard(folder->path(), [&] { entries = folder->Entries(); });
  for (const Entry& entry : entries) {
    if (Stopping(caller)) return false;
    if (SuspendWaiting()) workers.WhileIdle(SuspendNow);
    if (entry.hidden) continue;
    if (entry.kind == EntryKind::kFile) {
      workers.Add({folder, entry.name});
    } else if (entry.kind == EntryKind::kFolder) {
      bool go_on = true;
      caller.Guard(folder->PathOf(entry.name), [&] {
        const std::shared_ptr<Folder> inner = folder->OpenFolder(entry.name);
        const ObjectId id = inner->Id();
        if (std::find(way_down.begin(), way_down.end(), id) != way_down.end()) {
          return;
        }
        std::vector<ObjectId> deeper = way_down;
        deeper.push_back(id);
        go_on = WalkInto(inner, deeper, workers, caller);
      });
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace

void WalkOpenFolder(const std::shared_ptr<Folder>& folder, const Rules& rules,
                    WalkCaller& caller) {
  Rules walk_rules = rules;
  if (walk_rules.root == nullptr) walk_rules.root = folder.get();
  LinkedFiles linked;
  if (walk_rules.linked == nullptr) walk_rules.linked = &linked;
  // Held for the whole walk, by every thread: a stop signal ends it after
  // the files being written, never in the middle of one, and Ctrl-Z waits
  // for a moment when none is being written.
  const SignalHold hold(Holding::kStopsAndSuspends);
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  Workers workers(
      threads, kInFlightPerWorker * threads,
      [&](FoundFile& found) {
        RewrittenFile done;
        // Its path too is made in the guard: that may fail for want of
        // memory, and then fails this file alone.
        caller.Guard(found.name, [&] {
          done.path = found.folder->PathOf(found.name);
          done.named = true;
        });
        if (done.named) {
          caller.Guard(done.path, [&] {
            done.outcome =
                RewriteFoundFile(*found.folder, found.name, walk_rules);
          });
        }
        return done;
      },
      [&](RewrittenFile& done) {
        if (done.named) caller.Tell(done.path, done.outcome);
      },
      StartStdThread, [&] { return Stopping(caller); });
  WalkInto(folder, {folder->Id()}, workers, caller);
}

void WalkFolder(const std::string& path, const Rules& rules,
                WalkCaller& caller) {
  WalkOpenFolder(OpenFolder(path), rules, caller);
}

}  // namespace png2jpg
