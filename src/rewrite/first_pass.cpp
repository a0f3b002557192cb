#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "rewrite/form.h"
#include "rewrite/journal.h"
#include "rewrite/mismatch.h"
#include "rewrite/reader.h"
#include "rewrite/rewrite.h"

namespace png2jpg {
namespace {

std::uint64_t DivideRoundingUp(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

// What the first pass finds, noted a stretch at a time into the plan.
class Surveyor {
 public:
  // `choosing`: a chooser chooses the occurrences.
  Surveyor(Plan& plan, bool choosing) : plan_(plan), choosing_(choosing) {}

  // Notes what a find saw in the piece at `offset`, which lies in the
  // stretch at `stretch` (after any noted before): `first` holds the
  // positions of its first occurrences; `chosen`, with a chooser, what it
  // chose each on.
  void Note(std::size_t stretch, std::uint64_t offset, const Found& found,
            std::span<const std::size_t> first,
            std::span<const std::uint64_t> chosen) {
    if (stretch != current_) Settle();
    current_ = stretch;
    Stretch& noted = plan_.stretches[stretch];
    for (std::size_t i = 0; i < std::min(found.count, first.size()) &&
                            noted.count + i < kFewOccurrences;
         ++i) {
      few_[noted.count + i] = offset + first[i];
      if (i < chosen.size()) few_chosen_[noted.count + i] = chosen[i];
    }
    for (const std::uint64_t on : chosen) noted.chosen_sum += on;
    noted.count += found.count;
    noted.position_sum += offset * found.count + found.position_sum;
    const Form& form = FormOf(plan_.form);
    plan_.write_end = offset + found.last + form.change_at + form.after.size();
    plan_.total += found.count;
  }

  // The stretch noted last keeps its positions if it has few, and with a
  // chooser what it chose each on.
  void Settle() {
    if (current_ >= plan_.stretches.size()) return;
    Stretch& noted = plan_.stretches[current_];
    if (noted.count <= kFewOccurrences) {
      const auto count = static_cast<std::size_t>(noted.count);
      noted.first_position = plan_.positions.size();
      plan_.positions.insert(plan_.positions.end(), few_, few_ + count);
      if (choosing_) {
        plan_.chosen.insert(plan_.chosen.end(), few_chosen_,
                            few_chosen_ + count);
      }
    }
    current_ = plan_.stretches.size();
  }

 private:
  Plan& plan_;
  bool choosing_;
  std::size_t current_ = SIZE_MAX;
  std::uint64_t few_[kFewOccurrences] = {};
  std::uint64_t few_chosen_[kFewOccurrences] = {};
};

}  // namespace

Plan FirstPass(File& file, std::size_t piece_size, Case letter_case,
               Chooser* chooser, bool stop_at_nul, FileJournal* journal) {
  Plan plan;
  plan.letter_case = letter_case;
  plan.length = file.Length();
  const std::uint64_t pieces = DivideRoundingUp(plan.length, piece_size);
  plan.stretch_size = std::max<std::uint64_t>(
      DivideRoundingUp(pieces, kMostStretches) * piece_size, piece_size);
  plan.stretches.resize(static_cast<std::size_t>(
      DivideRoundingUp(plan.length, plan.stretch_size)));
  // Room for the most it can keep, taken at once rather than doubled along
  // the way; pages never used are never touched.
  plan.positions.reserve(plan.stretches.size() * kFewOccurrences);
  if (chooser != nullptr) plan.chosen.reserve(plan.positions.capacity());
  Reader reader(file, piece_size, plan.length, chooser);
  Surveyor surveyor(plan, chooser != nullptr);
  std::size_t few[kFewOccurrences];
  // Journaled, every position is found; otherwise the first few.
  const bool journaling = journal != nullptr && journal->on();
  const std::span<std::size_t> first =
      journaling ? reader.room() : std::span<std::size_t>(few);
  for (std::uint64_t offset = 0; offset < plan.length; offset += piece_size) {
    const std::span<char> window = reader.ReadWindow(offset);
    if (offset == 0) plan.form = FormOfStart(window);
    const std::size_t piece = std::min(window.size(), piece_size);
    if (plan.form == TextForm::kBytes && !plan.holds_nul) {
      plan.holds_nul = std::memchr(window.data(), 0, piece) != nullptr;
      if (plan.holds_nul && stop_at_nul) return plan;
    }
    const Found found =
        reader.Find(plan.form, plan.letter_case, window, offset, first);
    // Below kMostStretches, so it fits.
    const auto stretch = static_cast<std::size_t>(offset / plan.stretch_size);
    if (found.count > 0) {
      const std::span<const std::size_t> seen =
          first.first(std::min(found.count, first.size()));
      surveyor.Note(stretch, offset, found, seen, reader.chosen());
      if (journaling) {
        journal->Found(plan.form, letter_case, plan.length, window, offset,
                       seen);
      }
    }
  }
  surveyor.Settle();
  // Content beyond the length (a file that grew, or a pseudo-file whose
  // length says nothing) would be left out of the rewrite.
  char beyond = 0;
  if (file.ReadAt(plan.length, &beyond, 1) != 0) {
    ThrowMismatch(file, "read", Mismatch::kLonger);
  }
  return plan;
}

}  // namespace png2jpg
