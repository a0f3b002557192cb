#include "rewrite/diff.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "rewrite/diff_output.h"
#include "rewrite/form.h"
#include "rewrite/journal.h"
#include "rewrite/mismatch.h"
#include "rewrite/reader.h"

namespace png2jpg {
namespace {

// Lines of context before and after each change.
constexpr std::uint64_t kContext = 3;

// The changes an undo would make (--diff --undo): as UndoFile finds them,
// the journaled positions that read what the run wrote, in its case.
class UndoChoice {
 public:
  UndoChoice(File& file, File& journal, const JournaledFile& journaled)
      : file_(file), positions_(journal, journaled) {}

  // Those that start in the piece [offset, end) of `window`, from the
  // window's start, into `into`: returns how many.
  std::size_t Choose(std::span<const char> window, std::uint64_t offset,
                     std::uint64_t end, std::span<std::size_t> into) {
    const std::string_view wrote = kUndoBytesForm.occurrence;
    // A piece before the last: its positions are read again.
    if (offset < end_) {
      positions_.Back(offset);
      pending_.reset();
    }
    end_ = end;
    std::size_t count = 0;
    for (;;) {
      const std::optional<ChangedPosition> changed =
          pending_ ? std::exchange(pending_, std::nullopt) : positions_.Next();
      if (!changed) break;
      if (changed->position < offset) continue;
      if (changed->position >= end) {
        pending_ = changed;  // for the next piece
        break;
      }
      const auto at = static_cast<std::size_t>(changed->position - offset);
      if (at + wrote.size() > window.size()) {
        ThrowMismatch(file_, "read", Mismatch::kEndedEarly);
      }
      const std::string_view bytes(window.data() + at, wrote.size());
      if (Matches(bytes, wrote, Case::kAny) &&
          LettersOf(bytes, wrote) == changed->letters && count < into.size()) {
        into[count++] = at;
      }
    }
    return count;
  }

 private:
  File& file_;
  PositionReader positions_;
  std::optional<ChangedPosition> pending_;  // read, past the last piece
  std::uint64_t end_ = 0;                   // of the last piece
};

// Reads the file a piece at a time from wherever it is asked to, and tells
// the changes that start in the piece in hand: the occurrences that the
// rewrite's find chooses, as its Reader finds them, or with an undo's
// choice, those it would put back.
class Walker {
 public:
  Walker(File& file, std::size_t piece_size, std::uint64_t length,
         Case letter_case, Chooser* chooser, UndoChoice* undo = nullptr)
      : reader_(file, piece_size, length, chooser),
        length_(length),
        letter_case_(letter_case),
        undo_(undo) {}

  std::uint64_t length() const { return length_; }

  // Makes the piece that holds `at` (before the file's end) the one in
  // hand, read from `at` on where it is not; returns where the piece ends.
  // An occurrence never spans a place that a piece is read from: that is
  // either a line's start or one past the end of a piece or a change.
  std::uint64_t Hold(std::uint64_t at) {
    if (at >= begin_ && at < end_) return end_;
    window_ = reader_.ReadWindow(at);
    begin_ = at;
    end_ = at + std::min<std::uint64_t>(window_.size(), reader_.piece_size());
    if (undo_ != nullptr) {
      changes_ = reader_.room().first(
          undo_->Choose(window_, at, end_, reader_.room()));
      return end_;
    }
    const Found found = reader_.Find(TextForm::kBytes, letter_case_, window_,
                                     at, reader_.room());
    changes_ = reader_.room().first(found.count);
    return end_;
  }

  // The byte at `at`, of the piece in hand or the few bytes after it that
  // an occurrence starting in it reaches.
  const char* At(std::uint64_t at) const {
    return window_.data() + static_cast<std::size_t>(at - begin_);
  }

  // Where the first change at or after `at` starts, if it starts in the
  // piece in hand; otherwise the piece's end.
  std::uint64_t NextChange(std::uint64_t at) const {
    const auto from = static_cast<std::size_t>(at - begin_);
    const auto next = std::lower_bound(changes_.begin(), changes_.end(), from);
    return next == changes_.end() ? end_ : begin_ + *next;
  }

 private:
  Reader reader_;
  std::uint64_t length_;
  Case letter_case_;
  UndoChoice* undo_;
  std::uint64_t begin_ = 0;  // the piece in hand; none where begin_ == end_
  std::uint64_t end_ = 0;
  std::span<const char> window_;
  std::span<const std::size_t> changes_;  // from the piece's start
};

// One hunk: its lines, from `first` on, and their bytes [begin, end).
struct Hunk {
  std::uint64_t first = 0;
  std::uint64_t lines = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Prints each hunk, read again from the file: each line's changes are found
// again to tell whether it is a line of context or a changed one, and a run
// of changed lines is printed as it is, then read once more and printed
// changed.
class HunkPrinter {
 public:
  HunkPrinter(Walker& walker, DiffOutput& out) : walker_(walker), out_(out) {}

  void Print(const Hunk& hunk) {
    out_.HunkHeader(hunk.first, hunk.lines);
    std::optional<std::uint64_t> run;  // where the changed lines began
    for (std::uint64_t at = hunk.begin; at < hunk.end;) {
      if (Changed(at, hunk.end)) {
        if (!run) run = at;
        at = Line(at, '-');
        continue;
      }
      if (run) Added(*std::exchange(run, std::nullopt), at);
      at = Line(at, ' ');
    }
    if (run) Added(*run, hunk.end);
  }

  // The changes printed, to be checked against the first pass.
  std::uint64_t changed() const { return changed_; }

 private:
  // Whether the line at `at` has a change, found before its end (its LF,
  // or `end`, the hunk's).
  bool Changed(std::uint64_t at, std::uint64_t end) {
    while (at < end) {
      const std::uint64_t stop = std::min(walker_.Hold(at), end);
      const auto size = static_cast<std::size_t>(stop - at);
      const auto* newline =
          static_cast<const char*>(std::memchr(walker_.At(at), '\n', size));
      const std::uint64_t line_end =
          newline != nullptr
              ? at + static_cast<std::uint64_t>(newline - walker_.At(at))
              : stop;
      if (walker_.NextChange(at) < line_end) return true;
      if (newline != nullptr) return false;
      at = stop;
    }
    return false;
  }

  // Prints the line at `at` with its sign: as it is (' ', '-', the changes
  // standing out in '-') or changed ('+'). Returns where the next begins.
  std::uint64_t Line(std::uint64_t at, char sign) {
    out_.Begin(sign);
    for (;;) {
      if (at >= walker_.length()) {
        out_.End(false);
        return at;
      }
      const std::uint64_t end = walker_.Hold(at);
      const auto size = static_cast<std::size_t>(end - at);
      const auto* newline =
          static_cast<const char*>(std::memchr(walker_.At(at), '\n', size));
      const std::uint64_t stop =
          newline != nullptr
              ? at + static_cast<std::uint64_t>(newline - walker_.At(at))
              : end;
      if (sign != ' ') {
        for (std::uint64_t change = walker_.NextChange(at); change < stop;
             change = walker_.NextChange(at)) {
          // The '.', then its letters, the first two changed in '+'.
          out_.Content(
              {walker_.At(at), static_cast<std::size_t>(change + 1 - at)});
          char letters[3];
          std::memcpy(letters, walker_.At(change + 1), sizeof letters);
          if (sign == '+') {
            Flip(std::span(letters, kBytesForm.after.size()), kBytesForm);
            ++changed_;
          }
          out_.Highlight({letters, sizeof letters});
          at = change + kBytesForm.occurrence.size();
        }
      }
      if (at < stop) {
        out_.Content({walker_.At(at), static_cast<std::size_t>(stop - at)});
        at = stop;
      }
      if (newline != nullptr) {
        out_.End(true);
        return stop + 1;
      }
    }
  }

  void Added(std::uint64_t begin, std::uint64_t end) {
    while (begin < end) begin = Line(begin, '+');
  }

  Walker& walker_;
  DiffOutput& out_;
  std::uint64_t changed_ = 0;
};

// Gathers the hunks from the lines read in order, the changed ones among
// them told as they come, and has each printed once no later change can
// join it.
class Hunks {
 public:
  explicit Hunks(HunkPrinter& printer) : printer_(printer) {}

  // The line read now has a change.
  void Change() {
    if (changed_) return;
    changed_ = true;
    // Context lines that touch or overlap join the hunk.
    if (open_ && line_ - last_changed_ <= 2 * kContext + 1) {
      last_changed_ = line_;
      return;
    }
    if (open_) printer_.Print(hunk_);
    open_ = true;
    last_changed_ = line_;
    hunk_.first = line_ > kContext ? line_ - kContext : 1;
    hunk_.begin = starts_[hunk_.first % std::size(starts_)];
  }

  // The line read now ends: the next starts at `next`.
  void LineEnd(std::uint64_t next) {
    if (open_ && line_ <= last_changed_ + kContext) {
      hunk_.end = next;
      hunk_.lines = line_ - hunk_.first + 1;
    }
    ++line_;
    starts_[line_ % std::size(starts_)] = next;
    changed_ = false;
  }

  // The file ends at `length`, its last line with or without a LF.
  void End(std::uint64_t length) {
    if (starts_[line_ % std::size(starts_)] < length) LineEnd(length);
    if (open_) printer_.Print(hunk_);
    open_ = false;
  }

 private:
  HunkPrinter& printer_;
  std::uint64_t line_ = 1;  // read now, from 1
  // Where the line read now and the few before it start.
  std::uint64_t starts_[kContext + 1] = {};
  bool changed_ = false;  // the line read now
  bool open_ = false;
  std::uint64_t last_changed_ = 0;
  Hunk hunk_;
};

// Tells `hunks` of each line break and change of [at, end), in order.
void Survey(Walker& walker, std::uint64_t at, std::uint64_t end, Hunks& hunks) {
  while (at < end) {
    const auto* start = walker.At(at);
    const auto* newline = static_cast<const char*>(
        std::memchr(start, '\n', static_cast<std::size_t>(end - at)));
    if (newline == nullptr) return;
    at += static_cast<std::uint64_t>(newline - start) + 1;
    hunks.LineEnd(at);
  }
}

// What a diff did: the changes it printed, or that it left a binary file.
struct Printed {
  std::uint64_t changed = 0;
  bool left_binary = false;
};

// Lets the chooser decide again without keeping anything, then as before.
class NotReporting {
 public:
  explicit NotReporting(Chooser* chooser)
      : chooser_(chooser), was_(chooser != nullptr && chooser->reporting()) {
    if (chooser_ != nullptr) chooser_->Reporting(false);
  }
  NotReporting(const NotReporting&) = delete;
  NotReporting& operator=(const NotReporting&) = delete;
  ~NotReporting() {
    if (chooser_ != nullptr) chooser_->Reporting(was_);
  }

 private:
  Chooser* chooser_;
  bool was_;
};

// Prints the hunks of the file, whose changes `survey` and `reprint` tell,
// which must be `total`.
void PrintHunks(File& file, Walker& survey, Walker& reprint, DiffOutput& output,
                std::uint64_t total) {
  HunkPrinter printer(reprint, output);
  Hunks hunks(printer);
  std::uint64_t found = 0;
  for (std::uint64_t at = 0; at < survey.length();) {
    const std::uint64_t end = survey.Hold(at);
    for (std::uint64_t change = survey.NextChange(at); change < end;
         change = survey.NextChange(change + 1)) {
      Survey(survey, at, change, hunks);
      hunks.Change();
      ++found;
      at = change;
    }
    Survey(survey, at, end, hunks);
    at = end;
  }
  hunks.End(survey.length());
  if (found != total || printer.changed() != total) {
    ThrowMismatch(file, "read", Mismatch::kContent);
  }
  output.Flush();
}

Printed Print(File& file, std::string_view path, const DiffOptions& options,
              Chooser* chooser, Stream& out, std::size_t piece_size) {
  const Plan plan = FirstPass(file, piece_size, options.letter_case, chooser,
                              options.leave_binary);
  if (options.leave_binary && plan.holds_nul) return {0, true};
  if (plan.total == 0) return {};
  DiffOutput output(out, options.color);
  const std::string name = DiffName(path);
  if (plan.form != TextForm::kBytes) {
    output.Binary(name);
    output.Flush();
    return {plan.total, false};
  }
  output.Headers(name);
  const NotReporting quiet(chooser);
  // One walker reads the file through to find the hunks; the other reads
  // each hunk again to print it.
  Walker survey(file, piece_size, plan.length, options.letter_case, chooser);
  Walker reprint(file, piece_size, plan.length, options.letter_case, chooser);
  PrintHunks(file, survey, reprint, output, plan.total);
  return {plan.total, false};
}

}  // namespace

std::uint64_t PrintDiff(File& file, std::string_view path,
                        const DiffOptions& options, Chooser* chooser,
                        Stream& out, std::size_t piece_size) {
  return Print(file, path, options, chooser, out, piece_size).changed;
}

void PrintUndoDiff(File& file, File& journal, const JournaledFile& journaled,
                   std::uint64_t total, Color color, Stream& out) {
  if (total == 0) return;
  DiffOutput output(out, color);
  const std::string name = DiffName(journaled.path);
  if (journaled.form != TextForm::kBytes) {
    output.Binary(name);
    output.Flush();
    return;
  }
  output.Headers(name);
  UndoChoice surveyed(file, journal, journaled);
  UndoChoice reprinted(file, journal, journaled);
  Walker survey(file, kPieceSize, journaled.length, Case::kAny, nullptr,
                &surveyed);
  Walker reprint(file, kPieceSize, journaled.length, Case::kAny, nullptr,
                 &reprinted);
  PrintHunks(file, survey, reprint, output, total);
}

std::string DiffName(std::string_view path) {
  std::string name;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!name.empty()) name += '/';
      name += part;
    }
    start = end + 1;
  }
  return name;
}

Outcome DiffFile(const std::string& path, const Rules& rules, Color color,
                 Stream& out) {
  std::unique_ptr<Folder> parent;
  if (rules.only_existing) parent = OpenParentFolder(path);
  std::optional<Chooser> chooser = ChooserOf(parent.get(), rules);
  const std::unique_ptr<File> file = OpenForReading(path);
  const Printed printed =
      Print(*file, path, {rules.letter_case, color, rules.text_only},
            chooser ? &*chooser : nullptr, out, kPieceSize);
  file->Close();
  if (printed.left_binary) return BinaryLeft();
  return OutcomeOf(printed.changed, chooser);
}

Outcome DiffFoundFile(Folder& folder, const std::string& name,
                      const Rules& rules, Color color, Stream& out,
                      std::size_t piece_size) {
  std::optional<Chooser> chooser = ChooserOf(&folder, rules);
  const std::unique_ptr<File> file = folder.OpenForReading(name);
  // Shown once, by the first of its names, as it is rewritten once.
  if (rules.linked != nullptr && file->Links() > 1 &&
      !rules.linked->Claim(file->Id())) {
    return {};
  }
  const Printed printed =
      Print(*file, folder.PathOf(name), {rules.letter_case, color, true},
            chooser ? &*chooser : nullptr, out, piece_size);
  file->Close();
  // A binary file is left, and has no references to tell of.
  if (printed.left_binary) return BinaryLeft();
  return OutcomeOf(printed.changed, chooser);
}

}  // namespace png2jpg
