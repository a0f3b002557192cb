#include "rewrite/found.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace png2jpg {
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

FoundRewrite::FoundRewrite(Folder& folder, std::string name,
                           const Rules& rules, JournalBatch* batch,
                           std::size_t piece_size)
    : folder_(folder),
      name_(std::move(name)),
      rules_(rules),
      batch_(batch),
      piece_size_(piece_size),
      chooser_(ChooserOf(&folder, rules)) {}

bool FoundRewrite::Survey() {
  reading_ = OpenFound(folder_, name_, rules_.linked);
  if (reading_ == nullptr) return false;
  id_ = reading_->Id();
  if (rules_.journal != nullptr && id_ == rules_.journal->id()) return false;
  if (rules_.linked != nullptr && reading_->Links() > 1 &&
      !rules_.linked->Claim(id_)) {
    return false;
  }
  // Journaled as the first pass finds them, in a dry run never.
  journal_.emplace(rules_.dry_run ? nullptr : rules_.journal, *reading_,
                   batch_);
  plan_ = FirstPass(*reading_, piece_size_, rules_.letter_case,
                    chooser_ ? &*chooser_ : nullptr, true, &*journal_);
  // Closed before the file is opened again: a lease is granted only to the
  // one open of the file.
  reading_->Close();
  // A binary file is left, and has no references to tell of.
  if (plan_.holds_nul) {
    outcome_ = BinaryLeft();
    return false;
  }
  if (plan_.total == 0) {
    outcome_ = OutcomeOf(0, chooser_);
    return false;
  }
  if (rules_.dry_run) {
    folder_.CheckMayWrite(name_);
    outcome_ = OutcomeOf(plan_.total, chooser_);
    return false;
  }
  return true;
}

void FoundRewrite::Open() {
  file_ = folder_.ReopenForUpdate(name_, id_);
  CheckBeforeWrites(*file_, plan_);
  journal_->Ready();
}

void FoundRewrite::Write() {
  WriteChanges(*file_, plan_, piece_size_, chooser_ ? &*chooser_ : nullptr,
               &*journal_);
  file_->StartSync();
}

void FoundRewrite::Finish() {
  EndWrites(*file_, plan_, &*journal_);
  file_->Close();
  outcome_ = OutcomeOf(plan_.total, chooser_);
}

void FoundRewrite::Leave() {
  journal_->Unwritten();
  file_->Close();
}

Outcome RewriteFoundFile(Folder& folder, const std::string& name,
                         const Rules& rules, std::size_t piece_size) {
  FoundRewrite rewrite(folder, name, rules, nullptr, piece_size);
  if (rewrite.Survey()) {
    rewrite.Open();
    rewrite.Write();
    rewrite.Finish();
  }
  return rewrite.outcome();
}

}  // namespace png2jpg
