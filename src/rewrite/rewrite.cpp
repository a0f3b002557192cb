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

}  // namespace png2jpg
