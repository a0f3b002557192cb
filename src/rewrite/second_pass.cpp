#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/signal_hold.h"
#include "rewrite/form.h"
#include "rewrite/journal.h"
#include "rewrite/mismatch.h"
#include "rewrite/reader.h"
#include "rewrite/rewrite.h"
#include "rewrite/writer.h"

namespace png2jpg {
namespace {

// Which occurrence of a dense stretch, found again, the first pass did not
// see (the stranger): none when the count and positions are the same; the
// one at the difference of the positions' sums when there is one more;
// otherwise the stretch has changed.
std::optional<std::uint64_t> Stranger(const File& file, const Stretch& then,
                                      const Stretch& now) {
  if (now.count == then.count && now.position_sum == then.position_sum) {
    return std::nullopt;
  }
  if (now.count != then.count + 1) {
    ThrowMismatch(file, "read", Mismatch::kContent);
  }
  return now.position_sum - then.position_sum;
}

// The second pass over one stretch with more than a few occurrences, whose
// positions the first pass did not keep: each piece is read again, its
// occurrences found again and checked against the first pass's count and
// sum, and written.
class DenseStretch {
 public:
  DenseStretch(Reader& reader, Writer& writer, const Plan& plan,
               std::size_t index)
      : reader_(reader),
        writer_(writer),
        plan_(plan),
        then_(plan.stretches[index]),
        begin_(index * plan.stretch_size),
        end_(std::min(begin_ + plan.stretch_size, plan.length)),
        one_piece_(end_ - begin_ <= reader.piece_size()) {}

  void Write() {
    // A stretch of one piece is read once; a longer one is first read
    // through to tell what it holds now.
    if (!one_piece_) Survey();
    for (std::uint64_t offset = begin_; offset < end_;
         offset += reader_.piece_size()) {
      WritePiece(offset);
    }
    // Read through twice, the stretch must have held the same both times.
    if (!one_piece_ && (written_.count != now_.count ||
                        written_.position_sum != now_.position_sum ||
                        written_.chosen_sum != now_.chosen_sum)) {
      Fail();
    }
    if (skip_ && !skipped_) Fail();
  }

 private:
  [[noreturn]] void Fail() const {
    ThrowMismatch(reader_.file(), "read", Mismatch::kContent);
  }

  // Finds every occurrence of the piece at `offset` in its window, and adds
  // them to `sum`; their positions go into `into`, as many as it holds.
  std::span<const std::size_t> Find(std::uint64_t offset,
                                    std::span<const char> window, Stretch& sum,
                                    std::span<std::size_t> into) {
    const Found found =
        reader_.Find(plan_.form, plan_.letter_case, window, offset, into);
    sum.count += found.count;
    sum.position_sum += offset * found.count + found.position_sum;
    for (const std::uint64_t on : reader_.chosen()) sum.chosen_sum += on;
    return into.first(std::min(found.count, into.size()));
  }

  // With a chooser, each occurrence found must have been chosen on what the
  // first pass chose it on, but the stranger, which is not written.
  void CheckChosen(const Stretch& now) const {
    Chooser* const chooser = reader_.chooser();
    if (chooser == nullptr) return;
    std::uint64_t sum = then_.chosen_sum;
    if (skip_) {
      const std::optional<std::uint64_t> stranger =
          chooser->Choose(reader_.file(), *skip_, plan_.length);
      if (!stranger) Fail();
      sum += *stranger;
    }
    if (now.chosen_sum != sum) Fail();
  }

  // Reads the whole stretch, and tells its stranger, if any.
  void Survey() {
    for (std::uint64_t offset = begin_; offset < end_;
         offset += reader_.piece_size()) {
      Find(offset, reader_.ReadWindow(offset), now_, {});
    }
    skip_ = Stranger(reader_.file(), then_, now_);
    CheckChosen(now_);
  }

  void WritePiece(std::uint64_t offset) {
    const std::span<char> window = reader_.ReadWindow(offset);
    std::span<const std::size_t> found;
    if (!skip_ && writer_.JoinsAll()) {
      if (WriteJoined(window, offset)) return;
      // One more than the first pass saw: read again as it was, its
      // positions tell which.
      reader_.ReadWindow(offset);
      found = reader_.room().first(reader_
                                       .FindAll(plan_.form, plan_.letter_case,
                                                window, offset, reader_.room())
                                       .count);
    } else {
      found = Find(offset, window, written_, reader_.room());
      if (one_piece_) {
        skip_ = Stranger(reader_.file(), then_, written_);
        CheckChosen(written_);
      }
    }
    if (skip_ && *skip_ >= offset && *skip_ - offset < reader_.piece_size()) {
      skipped_ |= std::binary_search(found.begin(), found.end(),
                                     static_cast<std::size_t>(*skip_ - offset));
    }
    // Known before any write: the stranger must be one of those found.
    if (one_piece_ && skip_ && !skipped_) Fail();
    writer_.WriteFound(window, offset, found, skip_);
  }

  // Joined, the changes are made in the window page by page in the scan
  // that counts them, with no positions kept, and the densest file is
  // written at the speed of a copy. Returns false, having written nothing,
  // where that finds a stranger.
  bool WriteJoined(std::span<char> window, std::uint64_t offset) {
    Found all;
    const std::span<const Page> pages =
        reader_.ChangeByPage(plan_.letter_case, window, offset, all);
    written_.count += all.count;
    written_.position_sum += offset * all.count + all.position_sum;
    if (one_piece_) skip_ = Stranger(reader_.file(), then_, written_);
    if (skip_) return false;
    const std::size_t reach = std::min(
        window.size(), reader_.piece_size() + kBytesForm.occurrence.size() - 1);
    writer_.WriteByPage(window, offset, pages, reach, reader_.room());
    return true;
  }

  Reader& reader_;
  Writer& writer_;
  const Plan& plan_;
  const Stretch& then_;  // as the first pass found it
  const std::uint64_t begin_;
  const std::uint64_t end_;
  const bool one_piece_;
  Stretch now_;                        // as read through before the writes
  Stretch written_;                    // as found piece by piece for the writes
  std::optional<std::uint64_t> skip_;  // the stranger, left as it is
  bool skipped_ = false;               // and found where it was said to be
};

}  // namespace

void CheckBeforeWrites(File& file, const Plan& plan) {
  CheckLength(file, plan.length);
  file.CheckWritableUpTo(plan.write_end);
}

void WriteChanges(File& file, const Plan& plan, std::size_t piece_size,
                  Chooser* chooser, FileJournal* journal) {
  // It decides again what the first pass decided, and tells nothing twice.
  if (chooser != nullptr) chooser->Reporting(false);
  Reader reader(file, piece_size, plan.length, chooser);
  Writer writer(file, FormOf(plan.form), plan.letter_case, file.BlockSize(),
                chooser == nullptr);
  // Suspended half way for long, the joined writes would outlast the hold
  // on the file (File::CheckHoldKept).
  const SignalHold hold(Holding::kStopsAndSuspends);
  // Write-ahead: the positions the first pass told the journal are in it
  // for good before the first write.
  if (journal != nullptr) journal->BeforeWrites();
  writer.Hold();
  for (std::size_t index = 0; index < plan.stretches.size(); ++index) {
    const Stretch& stretch = plan.stretches[index];
    if (stretch.count > kFewOccurrences) {
      writer.HoldAgain();
      DenseStretch(reader, writer, plan, index).Write();
      continue;
    }
    const auto count = static_cast<std::size_t>(stretch.count);
    for (std::size_t i = stretch.first_position;
         i < stretch.first_position + count; ++i) {
      // The name in front of it too, where the choice was made on it: read
      // again, it must be what the first pass read.
      if (chooser != nullptr &&
          chooser->Choose(file, plan.positions[i], plan.length) !=
              plan.chosen[i]) {
        ThrowMismatch(file, "read", Mismatch::kContent);
      }
      writer.WriteOne(plan.positions[i]);
    }
  }
  // The time the run's own writes left, while no other program may write.
  if (journal != nullptr) journal->Written(file);
  writer.Release();
}

void EndWrites(File& file, const Plan& plan, FileJournal* journal) {
  if (journal != nullptr) journal->BeforeSync();
  file.Sync();
  CheckLength(file, plan.length);
}

void SecondPass(File& file, const Plan& plan, std::size_t piece_size,
                Chooser* chooser, FileJournal* journal) {
  if (plan.total == 0) return;
  CheckBeforeWrites(file, plan);
  WriteChanges(file, plan, piece_size, chooser, journal);
  EndWrites(file, plan, journal);
}

}  // namespace png2jpg
