#include "app/run.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/tally.h"
#include "app/trap.h"
#include "os/dir.h"
#include "os/error.h"
#include "os/signal_hold.h"
#include "os/stream.h"
#include "rewrite/choose.h"
#include "rewrite/diff.h"
#include "rewrite/filter.h"
#include "rewrite/journal.h"
#include "rewrite/undo.h"
#include "walk/walk.h"

namespace png2jpg {
namespace {

// The walk's steps run in the run's trap, and its files are told to the
// tally; telling one that cannot be told fails that file.
class TrappedWalk final : public WalkCaller {
 public:
  TrappedWalk(Trap& trap, Tally& tally, bool listing)
      : trap_(trap), tally_(tally), listing_(listing) {}

  void Guard(std::string_view path,
             const std::function<void()>& step) noexcept override {
    trap_(path, step);
  }
  void Tell(std::string_view path, const Outcome& outcome) noexcept override {
    trap_(path, [&] { tally_.FileDone(path, outcome); });
  }
  bool GoOn() noexcept override {
    return !tally_.Lost() && !(listing_ && trap_.pipe_broken());
  }
  void Skipped(Skip why) noexcept override { tally_.Skipped(why); }

 private:
  Trap& trap_;
  Tally& tally_;
  bool listing_;  // whether standard output is the listing or a diff
};

// The conversion's walk: each image's decision goes to the tally, and in a
// dry run, the .jpg it would make to the planned files. What it leaves out
// is counted by the rewrite's walk, not here.
class ConvertingWalk final : public WalkCaller {
 public:
  ConvertingWalk(Trap& trap, Tally& tally, bool listing, PlannedFiles* planned)
      : trap_(trap), tally_(tally), listing_(listing), planned_(planned) {}

  void Guard(std::string_view path,
             const std::function<void()>& step) noexcept override {
    trap_(path, step);
  }
  void Tell(std::string_view /*path*/,
            const Outcome& /*outcome*/) noexcept override {}
  bool GoOn() noexcept override {
    return !tally_.Lost() && !(listing_ && trap_.pipe_broken());
  }
  void Converted(std::string_view path,
                 const Conversion& conversion) noexcept override {
    trap_(path, [&] { ImageDone(path, conversion, tally_, planned_); });
  }

  static void ImageDone(std::string_view path, const Conversion& conversion,
                        Tally& tally, PlannedFiles* planned) {
    tally.ImageDone(path, conversion);
    if (planned != nullptr && conversion.decision == Decision::kConverted) {
      // The .jpg beside the image: the image's own absolute path with the
      // name of the .jpg in place of its own.
      planned->Add(AbsolutePath(std::string(path)),
                   "../" + conversion.jpg_name);
    }
  }

 private:
  Trap& trap_;
  Tally& tally_;
  bool listing_;  // whether standard output is the listing or a diff
  PlannedFiles* planned_;
};

// The name of the file at `path`: what follows its last separator.
std::string_view NameOf(std::string_view path) {
  const std::size_t last = path.find_last_of(PathSeparators());
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

// Converts the PNG images of one target (--convert): a folder's, walked,
// or the named file, where its name ends with .png.
void ConvertTarget(const std::string& path, const Settings& settings,
                   Trap& trap, Tally& tally, PlannedFiles* planned) {
  if (IsFolder(path)) {
    ConvertingWalk walk(trap, tally, settings.listing, planned);
    // Globs choose the files whose references change; the images are all
    // the folder's, as far as hidden entries and ignore files allow.
    WalkOptions options = settings.walk;
    options.globs.clear();
    ConvertFolder(path, settings.convert_rules, options, walk);
    return;
  }
  const std::string name(NameOf(path));
  if (!HasPngName(name)) return;
  const std::unique_ptr<Folder> folder = OpenParentFolder(path);
  ConvertingWalk::ImageDone(path,
                            ConvertImage(*folder, name, settings.convert_rules),
                            tally, planned);
}

void FilterStandardInput(const Rules& rules, Tally& tally) {
  const std::unique_ptr<Stream> in = StandardInput();
  const std::unique_ptr<Stream> out = StandardOutput();
  // With --only-existing, names are found as for a file in the current
  // folder: from there, and those that begin with "/" from the root.
  std::unique_ptr<Folder> here;
  std::optional<Chooser> chooser;
  if (rules.only_existing) {
    here = OpenFolder(".");
    chooser.emplace(*here, rules.root, rules.base_url);
    // Only a dry run leaves standard output free for the lines.
    chooser->Reporting(rules.list_left && rules.dry_run);
  }
  Outcome outcome;
  outcome.changed =
      Filter(*in, *out, rules, kPieceSize, chooser ? &*chooser : nullptr);
  if (chooser) {
    outcome.lefts = chooser->lefts();
    outcome.left_total = chooser->left_total();
  }
  if (rules.dry_run) {
    tally.FileDone("-", outcome);
  } else {
    tally.Counted(outcome.changed, outcome.left_total);
  }
}

void RewriteTarget(const std::string& path, const Settings& settings,
                   Trap& trap, Tally& tally) {
  const bool folder = IsFolder(path);
  // With --convert, a file named as an image is one, never rewritten.
  if (settings.convert && !folder && HasPngName(NameOf(path))) return;
  if (folder) {
    TrappedWalk walk(trap, tally, settings.listing);
    WalkFolder(path, settings.rules, settings.walk, walk);
    return;
  }
  if (settings.rules.diff != nullptr) {
    tally.FileDone(path,
                   DiffFile(path, settings.rules, settings.rules.diff->color,
                            *settings.rules.diff->out));
    return;
  }
  tally.FileDone(path, RewriteFile(path, settings.rules));
}

// Whether a stop signal waits; where that cannot be asked, as if none did.
bool StopWaiting(Trap& trap) {
  bool waiting = false;
  trap("", [&] { waiting = StopSignalWaiting(); });
  return waiting;
}

// Does `each` with the path of one target, in its own trap, with the stop
// signals held; false where the run ends before it: a stop signal, a file
// lost, or a reader of the listing or the diff that has gone, which wants no
// more of the run.
bool EachTarget(const Target& target, const Settings& settings, Trap& trap,
                Tally& tally, std::optional<SignalHold>& hold,
                const std::function<void(const std::string&)>& each) {
  trap("", [&] {
    if (!hold) hold.emplace();
  });
  if (StopWaiting(trap) || tally.Lost() ||
      (settings.listing && trap.pipe_broken())) {
    return false;
  }
  std::string path;
  bool named = false;
  trap("", [&] {
    path = target.path();
    named = true;
  });
  if (named) trap(path, [&] { each(path); });
  return true;
}

// Puts back what the run that wrote the journal at `path` changed
// (--undo): its files in the reverse order, each in the trap, so that one
// that cannot be undone is named and left while the rest are undone.
void UndoRun(const std::string& path, bool dry_run, const DiffRules* diff,
             Trap& trap, Tally& tally) {
  std::unique_ptr<File> journal;
  std::vector<JournaledFile> files;
  trap(path, [&] {
    journal = OpenForReading(path);
    files = ReadJournal(*journal);
  });
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (StopWaiting(trap) || tally.Lost()) break;
    trap(file->path, [&] {
      if (file->created_crc) {
        if (RemoveCreated(*file, dry_run || diff != nullptr)) {
          tally.Removed(file->path);
        }
        return;
      }
      const Undone undone = UndoFile(*journal, *file, dry_run, diff);
      Outcome outcome;
      outcome.changed = undone.put_back;
      tally.FileDone(file->path, outcome);
      if (undone.left > 0) tally.ChangedSince(file->path, undone.left);
    });
  }
  if (journal != nullptr) trap(path, [&] { journal->Close(); });
}

// Converts the images of every target but standard input, in order, before
// anything is rewritten (--convert), with the stop signals held as for the
// rewrite.
void ConvertTargets(const std::vector<Target>& launch, const Settings& settings,
                    Trap& trap, Tally& tally, PlannedFiles* planned,
                    std::optional<SignalHold>& hold) {
  for (const Target& target : launch) {
    if (target.standard_input) continue;
    if (!EachTarget(target, settings, trap, tally, hold,
                    [&](const std::string& path) {
                      ConvertTarget(path, settings, trap, tally, planned);
                    })) {
      break;
    }
  }
}

}  // namespace

int Run(const Settings& given,
        const std::function<std::vector<Target>(Settings&)>& targets,
        const std::function<void(bool listed)>& report) {
  Settings settings = given;
  // A diff changes nothing, and names failures and the summary as -n does.
  if (settings.diff) {
    settings.listing = true;
    settings.rules.dry_run = true;
    settings.rules.list_left = true;  // counted for the summary
  }
  Tally tally(settings.listing, settings.rules.dry_run);
  tally.ListFiles(!settings.diff);
  std::unique_ptr<Stream> diff_out;
  DiffRules diff;
  Trap trap([&](std::string_view path, std::string_view call,
                std::string_view reason) { tally.Failed(path, call, reason); });
  // A stop signal ends the run after the target being done: what it did
  // is told first, the listing's last lines and the summary.
  SetLastWords([&]() noexcept {
    try {
      tally.Finish(trap.failures());
    } catch (...) {
      // Out of memory for the summary: the signal still ends the run.
    }
  });
  std::unique_ptr<Folder> root;
  std::vector<Target> launch;
  trap("", [&] {
    // A listing whose reader has gone ends the walk as a stop signal
    // would, never a file half written.
    if (settings.listing) FailWritesToGonePipes();
    launch = targets(settings);
    if (settings.diff) {
      diff_out = StandardOutput();
      diff = {diff_out.get(), settings.color};
      settings.rules.diff = &diff;
    }
  });
  LinkedFiles linked;
  settings.rules.linked = &linked;
  // Without the root it was given, no reference could be told right:
  // nothing is rewritten.
  if (!settings.root_path.empty()) {
    trap(settings.root_path, [&] {
      root = OpenFolder(settings.root_path);
      settings.rules.root = root.get();
    });
    if (root == nullptr) launch.clear();
  }
  // Without the journal it was asked for, nothing is rewritten.
  std::unique_ptr<Journal> journal;
  if (!settings.undo_log.empty() && !settings.rules.dry_run) {
    trap(settings.undo_log, [&] {
      journal = std::make_unique<Journal>(settings.undo_log);
      settings.rules.journal = journal.get();
    });
    if (journal == nullptr) launch.clear();
  }
  // Each JPEG that --convert writes is journaled before it has its name.
  if (journal != nullptr) {
    settings.convert_rules.before_placing = [&](File& written, Folder& folder,
                                                const std::string& name) {
      journal->Created(written, AbsolutePath(folder.path()) +
                                    PathSeparators().front() + name);
    };
  }
  // Stop signals are held while files and folders are done, so that one
  // never ends the run between a file's writes and its line; it ends the
  // run between targets. Not while standard input is filtered, which may
  // never end.
  std::optional<SignalHold> hold;
  if (!settings.undo.empty()) {
    trap("", [&] { hold.emplace(); });
    UndoRun(settings.undo, settings.rules.dry_run, settings.rules.diff, trap,
            tally);
  }
  PlannedFiles planned;
  if (settings.convert) {
    ConvertTargets(launch, settings, trap, tally,
                   settings.rules.dry_run ? &planned : nullptr, hold);
    settings.rules.only_existing = true;
    settings.rules.planned = &planned;
  }
  for (const Target& target : launch) {
    if (target.standard_input && settings.diff) {
      // A stream cannot be read twice, as a diff reads what it shows.
      trap("-", [] {
        ThrowFailure(std::make_error_code(std::errc::invalid_argument), "diff",
                     "<stdin>");
      });
      continue;
    }
    if (target.standard_input) {
      hold.reset();
      trap("-", [&] { FilterStandardInput(settings.rules, tally); });
      continue;
    }
    if (!EachTarget(target, settings, trap, tally, hold,
                    [&](const std::string& path) {
                      RewriteTarget(path, settings, trap, tally);
                    })) {
      break;
    }
  }
  if (journal != nullptr) trap(settings.undo_log, [&] { journal->Close(); });
  hold.reset();
  SetLastWords({});
  trap("<stdout>", [&] { tally.CheckOutput(); });
  tally.Finish(trap.failures());
  if (!trap.failed()) return kExitRewritten;
  if (!trap.quiet()) report(settings.listing);
  return kExitReported;
}

}  // namespace png2jpg
