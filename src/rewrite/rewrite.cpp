#include "rewrite/rewrite.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rewrite/choose.h"
#include "rewrite/journal.h"

namespace png2jpg {
namespace {

// Whether the file is the run's own journal, which it never rewrites.
bool IsJournal(File& file, const Rules& rules) {
  return rules.journal != nullptr && file.Id() == rules.journal->id();
}

}  // namespace

std::uint64_t RewriteOpenFile(File& file, std::size_t piece_size,
                              Case letter_case, Chooser* chooser) {
  const Plan plan = FirstPass(file, piece_size, letter_case, chooser);
  if (plan.total == 0) {
    // What a write of the same bytes would have done to the file's times.
    file.MarkModified();
  } else {
    SecondPass(file, plan, piece_size, chooser);
  }
  file.Close();
  return plan.total;
}

std::optional<Chooser> ChooserOf(Folder* referring, const Rules& rules) {
  if (!rules.only_existing || referring == nullptr) return std::nullopt;
  std::optional<Chooser> chooser(std::in_place, *referring, rules.root,
                                 rules.base_url);
  chooser->Reporting(rules.list_left);
  if (rules.planned != nullptr) chooser->CountAsExisting(*rules.planned);
  return chooser;
}

Outcome OutcomeOf(std::uint64_t changed,
                  const std::optional<Chooser>& chooser) {
  Outcome outcome;
  outcome.changed = changed;
  if (chooser) {
    outcome.lefts = chooser->lefts();
    outcome.left_total = chooser->left_total();
  }
  return outcome;
}

Outcome BinaryLeft() {
  Outcome outcome;
  outcome.binary = true;
  return outcome;
}

Outcome RewriteFile(const std::string& path, const Rules& rules) {
  std::unique_ptr<Folder> parent;
  if (rules.only_existing) parent = OpenParentFolder(path);
  std::optional<Chooser> chooser = ChooserOf(parent.get(), rules);
  Chooser* const choosing = chooser ? &*chooser : nullptr;
  if (!rules.dry_run) {
    const std::unique_ptr<File> file = OpenForUpdate(path);
    if (IsJournal(*file, rules)) {
      file->Close();
      return {};
    }
    FileJournal journal(rules.journal, *file);
    const Plan plan = FirstPass(*file, kPieceSize, rules.letter_case, choosing,
                                false, &journal);
    // Left as a walk leaves a binary file, not even marked as modified.
    if (rules.text_only && plan.holds_nul) {
      file->Close();
      return BinaryLeft();
    }
    if (plan.total == 0) {
      file->MarkModified();
    } else {
      SecondPass(*file, plan, kPieceSize, choosing, &journal);
    }
    file->Close();
    return OutcomeOf(plan.total, chooser);
  }
  const std::unique_ptr<File> reading = OpenForReading(path);
  const Plan plan =
      FirstPass(*reading, kPieceSize, rules.letter_case, choosing);
  reading->Close();
  if (rules.text_only && plan.holds_nul) return BinaryLeft();
  // Asked, not opened: what would stop the real run's open stops this,
  // and nothing that watches the file or holds a lease on it is told.
  if (plan.total > 0) CheckMayWrite(path);
  return OutcomeOf(plan.total, chooser);
}

bool LinkedFiles::Claim(const ObjectId& id) {
  const std::lock_guard lock(mutex_);
  return claimed_.emplace(id.device, id.object).second;
}

bool LinkedFiles::Claimed(const ObjectId& id) {
  const std::lock_guard lock(mutex_);
  return claimed_.contains({id.device, id.object});
}

bool LinkedFiles::Any() {
  const std::lock_guard lock(mutex_);
  return !claimed_.empty();
}

namespace {

// Another name of a file that a thread of this run is writing is not
// opened: that open would break the writer's lease, or fail on it. Whether
// it is one is asked before the open where a file with several names has
// been met (one call more for each file, only then), and again where an
// open is refused for a lease, for a name reached before its file was
// claimed. Null: the file is another name's to rewrite.
std::unique_ptr<File> OpenFound(Folder& folder, const std::string& name,
                                LinkedFiles* linked) {
  const auto claimed = [&] {
    const std::optional<ObjectId> id = folder.IdOfEntry(name);
    return id && linked->Claimed(*id);
  };
  if (linked == nullptr) return folder.OpenForReading(name);
  if (linked->Any() && claimed()) return nullptr;
  if (std::unique_ptr<File> file = folder.TryOpenForReading(name)) return file;
  if (claimed()) return nullptr;
  // Another program's lease: it fails as any refused open.
  return folder.OpenForReading(name);
}

}  // namespace

Outcome RewriteFoundFile(Folder& folder, const std::string& name,
                         const Rules& rules, std::size_t piece_size) {
  std::optional<Chooser> chooser = ChooserOf(&folder, rules);
  Chooser* const choosing = chooser ? &*chooser : nullptr;
  const std::unique_ptr<File> reading = OpenFound(folder, name, rules.linked);
  if (reading == nullptr) return {};
  const ObjectId id = reading->Id();
  if (rules.journal != nullptr && id == rules.journal->id()) return {};
  if (rules.linked != nullptr && reading->Links() > 1 &&
      !rules.linked->Claim(id)) {
    return {};
  }
  // Journaled as the first pass finds them, in a dry run never.
  FileJournal journal(rules.dry_run ? nullptr : rules.journal, *reading);
  const Plan plan = FirstPass(*reading, piece_size, rules.letter_case, choosing,
                              true, &journal);
  // Closed before the file is opened again: a lease is granted only to the
  // one open of the file.
  reading->Close();
  // A binary file is left, and has no references to tell of.
  if (plan.holds_nul) return BinaryLeft();
  if (plan.total == 0) return OutcomeOf(0, chooser);
  if (rules.dry_run) {
    folder.CheckMayWrite(name);
  } else {
    const std::unique_ptr<File> file = folder.ReopenForUpdate(name, id);
    SecondPass(*file, plan, piece_size, choosing, &journal);
    file->Close();
  }
  return OutcomeOf(plan.total, chooser);
}

}  // namespace png2jpg
