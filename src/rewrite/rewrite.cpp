#include "rewrite/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/signal_hold.h"
#include "rewrite/choose.h"
#include "scan/scan.h"

namespace png2jpg {
namespace {

using namespace std::string_view_literals;

// One occurrence as a text form writes it, and the bytes of it that change.
struct Form {
  std::string_view occurrence;  // ".png" in this form, lower-case
  std::size_t change_at;        // where in it the changed bytes start
  std::string_view before;      // the bytes there now, lower-case
  std::string_view after;       // and what they become
  std::string_view flips;       // what a change does to each byte, in any case
};

constexpr char kByteFlips[] = {kToJ, kToP};
constexpr char kUtf16Flips[] = {kToJ, 0, kToP};
constexpr Form kBytesForm{".png"sv, 1, "pn"sv, "jp"sv, {kByteFlips, 2}};
constexpr Form kUtf16LeForm{
    ".\0p\0n\0g\0"sv, 2, "p\0n"sv, "j\0p"sv, {kUtf16Flips, 3}};
constexpr Form kUtf16BeForm{
    "\0.\0p\0n\0g"sv, 3, "p\0n"sv, "j\0p"sv, {kUtf16Flips, 3}};

// Whether `bytes` are `pattern` (lower-case), each letter in either case
// where `letter_case` allows that, every other byte as it is.
bool Matches(std::string_view bytes, std::string_view pattern,
             Case letter_case) {
  if (letter_case == Case::kExact) return bytes == pattern;
  if (bytes.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool letter = pattern[i] >= 'a' && pattern[i] <= 'z';
    const char fold = letter ? static_cast<char>(letter_case) : '\0';
    if (static_cast<char>(bytes[i] | fold) != pattern[i]) return false;
  }
  return true;
}

// Changes the bytes of a change in place, old to new or new to old: each
// flips the same bits in either case of its letter.
void Flip(std::span<char> bytes, const Form& form) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= form.flips[i];
}

const Form& FormOf(TextForm form) {
  switch (form) {
    case TextForm::kUtf16Le:
      return kUtf16LeForm;
    case TextForm::kUtf16Be:
      return kUtf16BeForm;
    case TextForm::kBytes:
      break;
  }
  return kBytesForm;
}

// An occurrence that starts in a piece ends at most this far beyond it (7 in
// UTF-16, 3 in bytes), so each piece is read with this many bytes of the
// next.
constexpr std::size_t kLookahead = kUtf16LeForm.occurrence.size() - 1;
// The longest change of any form.
constexpr std::size_t kMostChange = 3;
// The page that a file system reserves space for, and cuts a long write
// between, wherever a write needs new space; larger blocks are whole pages.
constexpr std::uint64_t kPageSize = 4096;

// How a file turned out not to be what its length or the first pass said:
// what it holds now is not known, so nothing more may be written.
enum class Changed { kEndedEarly = 1, kLonger, kLength, kContent };

class ChangedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file changed"; }
  std::string message(int condition) const override {
    switch (static_cast<Changed>(condition)) {
      case Changed::kEndedEarly:
        return "file ended early";
      case Changed::kLonger:
        return "more content than the file's length";
      case Changed::kLength:
        return "length changed";
      case Changed::kContent:
        return "changed since it was read";
    }
    return "changed";
  }
};

[[noreturn]] void ThrowChanged(const File& file, const char* call,
                               Changed how) {
  static const ChangedCategory category;
  ThrowFailure({static_cast<int>(how), category}, call, file.path());
}

std::uint64_t DivideRoundingUp(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

void CheckLength(File& file, std::uint64_t length) {
  if (file.Length() != length) ThrowChanged(file, "fstat", Changed::kLength);
}

void ReadExactly(File& file, std::uint64_t offset, std::span<char> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::size_t got =
        file.ReadAt(offset + done, into.data() + done, into.size() - done);
    // The file shrank since its length was taken: its bytes from here on
    // are not known, so nothing may be written.
    if (got == 0) ThrowChanged(file, "read", Changed::kEndedEarly);
    done += got;
  }
}

// A page with at most this many changes has them made one by one, from
// their positions; a denser one, or one after a dense page, by the scan's
// replace.
constexpr std::size_t kFewInAPage = 8;

// What was found and changed in one page of the file, page by page: the
// occurrences whose change lies within it, which start from `begin` in the
// window, and where in the window their changes begin and end; and whether
// one's change straddles the page's end, which is left to be written alone.
struct Page {
  std::size_t begin = 0;
  std::size_t count = 0;
  std::size_t changed_begin = 0;
  std::size_t changed_end = 0;
  bool straddled = false;
  std::size_t across = 0;  // where the one that straddles it starts
};

// Reads the file a piece at a time into the one buffer, and finds the
// occurrences that start in each.
struct Reader {
  File& file;
  std::span<char> buffer;        // a piece and kLookahead bytes
  std::span<std::size_t> found;  // room for every occurrence of a window
  std::span<Page> pages;         // room for every page a piece touches
  std::size_t piece_size;
  std::uint64_t length;
  // Where only some occurrences are rewritten (--only-existing), what
  // chooses them, and room for all of a window's before the choice.
  Chooser* chooser = nullptr;
  std::vector<std::size_t>* every = nullptr;
  // The line breaks before the piece read last, for the chooser's report.
  mutable std::uint64_t lines_before = 0;

  // The window of the piece at `offset`: the piece and the bytes of the next
  // that an occurrence starting in it may reach.
  std::span<char> Piece(std::uint64_t offset) const {
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), length - offset));
    ReadExactly(file, offset, buffer.first(size));
    return buffer.first(size);
  }

  // Finds the occurrences that start in the piece whose window (the piece
  // and its lookahead) is at `offset`: positions within the window, the
  // first ones, as many as `into` holds, in `into`.
  Found Find(TextForm form, Case letter_case, std::span<const char> window,
             std::uint64_t offset, std::span<std::size_t> into) const {
    if (chooser == nullptr) {
      return FindAll(form, letter_case, window, offset, into);
    }
    return FindChosen(form, letter_case, window, offset, into);
  }

  // Of those found, only the ones the chooser takes. Only files of bytes
  // have references that it reads; in UTF-16, none is taken.
  Found FindChosen(TextForm form, Case letter_case,
                   std::span<const char> window, std::uint64_t offset,
                   std::span<std::size_t> into) const {
    Found chosen;
    const std::size_t piece = std::min(window.size(), piece_size);
    if (form == TextForm::kBytes) {
      // Counted first, so that the room for them is as large as a page
      // needs, never a whole piece's worth.
      every->resize(FindAll(form, letter_case, window, offset, {}).count);
      FindAll(form, letter_case, window, offset, *every);
      std::uint64_t line = lines_before + 1;
      std::size_t counted = 0;
      for (const std::size_t at : *every) {
        if (chooser->reporting()) {
          line += static_cast<std::uint64_t>(std::count(
              window.begin() + static_cast<std::ptrdiff_t>(counted),
              window.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
          counted = at;
        }
        if (!chooser->Choose(file, offset + at, length, line, window, offset)) {
          continue;
        }
        if (chosen.count < into.size()) into[chosen.count] = at;
        ++chosen.count;
        chosen.last = at;
        chosen.position_sum += at;
      }
    }
    if (chooser->reporting()) {
      lines_before += static_cast<std::uint64_t>(std::count(
          window.begin(), window.begin() + static_cast<std::ptrdiff_t>(piece),
          '\n'));
    }
    return chosen;
  }

  // The piece's occurrences in a file of bytes, found and changed in the
  // window page by page of the file, as a joined write of all of them needs
  // (no chooser): where each page's changes lie, in `pages`, and the count
  // and sum of the positions of all, found in the same scan.
  std::span<const Page> ChangeByPage(Case letter_case, std::span<char> window,
                                     std::uint64_t offset, Found& all) const {
    constexpr auto kPage = static_cast<std::int64_t>(kPageSize);
    constexpr auto kSize =
        static_cast<std::int64_t>(kBytesForm.occurrence.size());
    const auto piece =
        static_cast<std::int64_t>(std::min(window.size(), piece_size));
    // Only as far as an occurrence that starts in the piece reaches.
    const std::int64_t reach =
        std::min(static_cast<std::int64_t>(window.size()), piece + kSize - 1);
    std::size_t used = 0;
    bool dense = false;  // the page before had many, so this one likely too
    // Each page of the file that the changes of the piece's occurrences
    // touch, from where it starts in the window (before the window, for the
    // first, where the piece does not start a page): up to the one that
    // starts just after the piece, for an occurrence on its last byte.
    for (std::int64_t page = -static_cast<std::int64_t>(offset % kPageSize);
         page <= piece; page += kPage) {
      Page& noted = pages[used++];
      noted = {};
      // A change, a byte on from its '.', lies within the page if its
      // occurrence starts from a byte before the page to 3 before its end.
      // Changes of the page before end before that byte and never make a
      // '.', so they hide no occurrence of this one.
      const std::int64_t begin = std::max<std::int64_t>(page - 1, 0);
      const std::int64_t last = std::min(page + kPage - (kSize - 1), piece - 1);
      const std::int64_t end = std::min(last + kSize, reach);
      if (begin < end) {
        noted.begin = static_cast<std::size_t>(begin);
        const std::span<char> bytes =
            window.subspan(noted.begin, static_cast<std::size_t>(end - begin));
        ChangePage(bytes, letter_case, dense, noted, all);
        dense = noted.count > kFewInAPage;
      }
      // The one whose change starts on the page's last byte; what was
      // changed before it ends before its '.'.
      const std::int64_t across = page + kPage - 2;
      if (across >= 0 && across < piece && across + kSize <= reach &&
          Matches({window.data() + across, kBytesForm.occurrence.size()},
                  kBytesForm.occurrence, letter_case)) {
        noted.straddled = true;
        noted.across = static_cast<std::size_t>(across);
        ++all.count;
        all.position_sum += noted.across;
      }
    }
    return pages.first(used);
  }

  // Finds and changes the occurrences in `bytes`, which start at
  // noted.begin in the window: few, from their positions; many, or after a
  // dense page, by the scan's replace, which counts them too.
  static void ChangePage(std::span<char> bytes, Case letter_case, bool dense,
                         Page& noted, Found& all) {
    const std::size_t at = kBytesForm.change_at;
    const std::size_t size = kBytesForm.after.size();
    std::size_t count = 0;
    std::size_t position_sum = 0;
    std::size_t few[kFewInAPage];
    Found seen;
    if (!dense) seen = FindPng(bytes, few, letter_case);
    if (!dense && seen.count <= kFewInAPage) {
      for (const std::size_t position : std::span(few).first(seen.count)) {
        Flip(bytes.subspan(position + at, size), kBytesForm);
      }
      count = seen.count;
      position_sum = seen.position_sum;
      if (count > 0) {
        noted.changed_begin = noted.begin + few[0] + at;
        noted.changed_end = noted.begin + seen.last + at + size;
      }
    } else {
      const Replaced replaced = ReplacePngWithJpg(bytes, letter_case);
      count = replaced.count;
      position_sum = replaced.position_sum;
      noted.changed_begin = noted.begin + replaced.begin;
      noted.changed_end = noted.begin + replaced.end;
    }
    noted.count = count;
    all.count += count;
    all.position_sum += noted.begin * count + position_sum;
  }

  Found FindAll(TextForm form, Case letter_case, std::span<const char> window,
                std::uint64_t offset, std::span<std::size_t> into) const {
    // Only as many bytes of the next piece as an occurrence may reach, so
    // that none that starts there is counted here.
    const std::size_t reach = FormOf(form).occurrence.size() - 1;
    window = window.first(std::min(window.size(), piece_size + reach));
    if (form == TextForm::kBytes) return FindPng(window, into, letter_case);
    // Characters start at the even offsets of the file, after its mark.
    const std::size_t skip = offset % 2;
    if (window.size() <= skip) return {};
    Found seen =
        FindPng16(window.subspan(skip), into,
                  form == TextForm::kUtf16Le ? Utf16Order::kLittleEndian
                                             : Utf16Order::kBigEndian,
                  letter_case);
    for (std::size_t i = 0; i < std::min(seen.count, into.size()); ++i) {
      into[i] += skip;
    }
    seen.last += skip;
    seen.position_sum += skip * seen.count;
    return seen;
  }
};

// The buffers of a pass: one piece with its lookahead, the positions of a
// window's occurrences (at most one per 4 bytes), and what was changed in
// each page that a piece touches.
struct Buffers {
  Buffers(std::size_t piece_size, Chooser* chooser_of_pass)
      : window_size(piece_size + kLookahead),
        found_size(window_size / kBytesForm.occurrence.size() + 1),
        window(std::make_unique_for_overwrite<char[]>(window_size)),
        found(std::make_unique_for_overwrite<std::size_t[]>(found_size)),
        pages(static_cast<std::size_t>(piece_size / kPageSize) + 2),
        chooser(chooser_of_pass) {}

  Reader ReaderOf(File& file, std::size_t piece_size,
                  std::uint64_t length) const {
    return {file,
            {window.get(), window_size},
            {found.get(), found_size},
            pages,
            piece_size,
            length,
            chooser,
            &every};
  }

  std::size_t window_size;
  std::size_t found_size;
  std::unique_ptr<char[]> window;
  std::unique_ptr<std::size_t[]> found;
  mutable std::vector<Page> pages;
  // What Reader::every points to: mutable, as a reader is passed const.
  mutable std::vector<std::size_t> every;
  Chooser* chooser;
};

TextForm FormOfStart(std::span<const char> start) {
  if (start.size() >= 2) {
    const std::string_view mark(start.data(), 2);
    if (mark == "\xff\xfe"sv) return TextForm::kUtf16Le;
    if (mark == "\xfe\xff"sv) return TextForm::kUtf16Be;
  }
  return TextForm::kBytes;
}

// A write cut short stops where the system chose, which may be inside an
// occurrence's change, between its 'j' and its 'p': ".jng". Before the
// failure goes on, what landed of that change is put back, so that the
// occurrence is old, not broken.
void MendCut(File& file, const Form& form, Case letter_case,
             std::uint64_t offset, std::span<const char> bytes,
             std::size_t done) {
  const std::size_t size = form.after.size();
  for (std::size_t landed = 1; landed < size && landed <= done; ++landed) {
    const std::size_t start = done - landed;
    if (start + size > bytes.size()) continue;
    // What the bytes were before this change, if they are one.
    char old[kMostChange];
    std::copy_n(bytes.data() + start, size, old);
    Flip({old, size}, form);
    if (!Matches({old, size}, form.before, letter_case)) continue;
    // The change was cut after `landed` bytes if the rest is still old.
    char rest[kMostChange];
    std::size_t got = 0;
    while (got < size - landed) {
      const std::size_t n =
          file.ReadAt(offset + done + got, rest + got, size - landed - got);
      if (n == 0) return;
      got += n;
    }
    if (std::string_view(rest, got) ==
        std::string_view(old + landed, size - landed)) {
      file.WriteAt(offset + start, old, landed);
    }
    return;
  }
}

void WriteAll(File& file, const Form& form, Case letter_case,
              std::uint64_t offset, std::span<const char> bytes) {
  std::size_t done = 0;
  try {
    while (done < bytes.size()) {
      done +=
          file.WriteAt(offset + done, bytes.data() + done, bytes.size() - done);
    }
  } catch (...) {
    // Not handled here: mended, then on its way to the one handler.
    if (done > 0) MendCut(file, form, letter_case, offset, bytes, done);
    throw;
  }
}

// The first pass, a stretch at a time.
class Surveyor {
 public:
  explicit Surveyor(Plan& plan) : plan_(plan) {}

  // Notes what a find saw in the piece at `offset`, which lies in the
  // stretch at `stretch` (after any noted before): `first` holds the
  // positions of its first occurrences.
  void Note(std::size_t stretch, std::uint64_t offset, const Found& found,
            std::span<const std::size_t> first) {
    if (stretch != current_) Settle();
    current_ = stretch;
    Stretch& noted = plan_.stretches[stretch];
    for (std::size_t i = 0; i < std::min(found.count, first.size()) &&
                            noted.count + i < kFewOccurrences;
         ++i) {
      few_[noted.count + i] = offset + first[i];
    }
    noted.count += found.count;
    noted.position_sum += offset * found.count + found.position_sum;
    const Form& form = FormOf(plan_.form);
    plan_.write_end = offset + found.last + form.change_at + form.after.size();
    plan_.total += found.count;
  }

  // The stretch noted last keeps its positions if it has few.
  void Settle() {
    if (current_ >= plan_.stretches.size()) return;
    Stretch& noted = plan_.stretches[current_];
    if (noted.count <= kFewOccurrences) {
      noted.first_position = plan_.positions.size();
      plan_.positions.insert(plan_.positions.end(), few_,
                             few_ + static_cast<std::size_t>(noted.count));
    }
    current_ = plan_.stretches.size();
  }

 private:
  Plan& plan_;
  std::size_t current_ = SIZE_MAX;
  std::uint64_t few_[kFewOccurrences] = {};
};

// The second pass's writes, one occurrence at a time, or joined while the
// file is held exclusively.
class Writer {
 public:
  // `all`: every occurrence of a window is changed, none left by a choice.
  Writer(File& file, const Form& form, Case letter_case,
         std::uint64_t block_size, bool all)
      : file_(file),
        form_(form),
        letter_case_(letter_case),
        block_size_(block_size),
        all_(all) {}

  // Whether changes may still be joined: the file is held, and nobody has
  // asked for it. Once somebody has, the hold is let go at once.
  bool Exclusive() {
    if (!exclusive_) return false;
    if (file_.HoldsExclusive()) return true;
    exclusive_ = false;
    file_.ReleaseExclusive();
    return false;
  }

  // Joined writes keep clear of the edges that changes straddle, which are
  // 4 KiB edges, and of the file's block edges, which are too where blocks
  // are whole pages; with any other block size every write is exact.
  void Hold() {
    const bool pages = block_size_ <= kPageSize || block_size_ % kPageSize == 0;
    exclusive_ = pages && file_.TryHoldExclusive();
  }

  // Reads the occurrence at `position` again and writes its change.
  void Exactly(std::uint64_t position) {
    char now[kUtf16LeForm.occurrence.size()];
    const std::span<char> bytes(now, form_.occurrence.size());
    ReadExactly(file_, position, bytes);
    if (!Matches({bytes.data(), bytes.size()}, form_.occurrence,
                 letter_case_)) {
      ThrowChanged(file_, "read", Changed::kContent);
    }
    // The change, made in a copy of its own bytes: each byte flipped.
    char change[kMostChange];
    const std::size_t size = std::min(form_.after.size(), kMostChange);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(form_.change_at),
                size, change);
    Flip({change, size}, form_);
    WriteAll(file_, form_, letter_case_, position + form_.change_at,
             {change, size});
  }

  // Writes the changes of the occurrences at `positions` (within `window`,
  // the piece at `offset` as read just now), but for the one at `skip`.
  void Piece(std::span<char> window, std::uint64_t offset,
             std::span<const std::size_t> positions,
             std::optional<std::uint64_t> skip) {
    const std::size_t size = form_.after.size();
    // Where the change of the occurrence at index i starts in the file.
    const auto change = [&](std::size_t i) {
      return offset + positions[i] + form_.change_at;
    };
    std::size_t i = 0;
    bool replaced = false;
    while (i < positions.size()) {
      if (!Exclusive()) {
        for (; i < positions.size(); ++i) {
          if (offset + positions[i] != skip) Exactly(offset + positions[i]);
        }
        return;
      }
      if (!replaced) {
        ReplaceIn(window, offset, positions, skip);
        replaced = true;
      }
      const std::uint64_t begin = change(i);
      if (begin / kPageSize != (begin + size - 1) / kPageSize) {
        // Across a page edge: a write of its own.
        if (offset + positions[i] != skip) {
          WriteAll(
              file_, form_, letter_case_, begin,
              window.subspan(static_cast<std::size_t>(begin - offset), size));
        }
        ++i;
        continue;
      }
      // A run: from i on, page by page, while the next page holds a change
      // and no change lies across the edge before it.
      std::uint64_t page = begin / kPageSize;
      std::size_t next = i;
      for (;;) {
        const std::uint64_t edge = (page + 1) * kPageSize;
        // The first change that does not end before the edge.
        next = static_cast<std::size_t>(
            std::lower_bound(
                positions.begin() + static_cast<std::ptrdiff_t>(next),
                positions.end(), edge - (size - 1),
                [&](std::size_t at, std::uint64_t key) {
                  return offset + at + form_.change_at < key;
                }) -
            positions.begin());
        if (next == positions.size() || change(next) < edge ||
            change(next) / kPageSize > page + 1) {
          break;
        }
        ++page;
      }
      const std::uint64_t end = change(next - 1) + size;
      WriteAll(file_, form_, letter_case_, begin,
               window.subspan(static_cast<std::size_t>(begin - offset),
                              static_cast<std::size_t>(end - begin)));
      i = next;
    }
  }

  // Whether every occurrence of a piece may be changed page by page and
  // written joined (ChangeByPage, AllByPage): in a file of bytes, none left
  // by a choice, while the file is held.
  bool JoinsAll() { return &form_ == &kBytesForm && all_ && Exclusive(); }

  // Writes the changes of every occurrence in `pages`, as ChangeByPage made
  // them in `window`, the piece at `offset` as read just now (up to
  // `reach`, the most its occurrences reach): the pages in a row that hold
  // changes, with no change across the edges between, in one write; a
  // change across an edge in one of its own. Once the hold is gone, the
  // rest one at a time, their positions found in `room`.
  void AllByPage(std::span<char> window, std::uint64_t offset,
                 std::span<const Page> pages, std::size_t reach,
                 std::span<std::size_t> room) {
    for (std::size_t first = 0; first < pages.size();) {
      if (pages[first].count == 0 && !pages[first].straddled) {
        ++first;
        continue;
      }
      if (!exclusive_ || !file_.HoldsExclusive()) {
        // Nothing from here on is written yet. The window holds it changed,
        // so it is read again as the file holds it before the hold is let
        // go, while nobody else can have written it.
        const std::size_t begin = pages[first].begin;
        const std::span<char> rest = window.subspan(begin, reach - begin);
        ReadExactly(file_, offset + begin, rest);
        Release();
        const Found found = FindPng(rest, room, letter_case_);
        for (const std::size_t at : room.first(found.count)) {
          Exactly(offset + begin + at);
        }
        return;
      }
      std::size_t end = first;  // one past the last page of the run
      while (end < pages.size() && pages[end].count > 0 &&
             (end == first || !pages[end - 1].straddled)) {
        ++end;
      }
      if (end > first) {
        const std::size_t begin = pages[first].changed_begin;
        WriteAll(file_, form_, letter_case_, offset + begin,
                 window.subspan(begin, pages[end - 1].changed_end - begin));
      } else {
        end = first + 1;
      }
      if (pages[end - 1].straddled) Exactly(offset + pages[end - 1].across);
      first = end;
    }
  }

  void Release() {
    exclusive_ = false;
    file_.ReleaseExclusive();
  }

 private:
  // Makes the changes of the occurrences at `positions` in the window, but
  // for the one at `skip`.
  void ReplaceIn(std::span<char> window, std::uint64_t offset,
                 std::span<const std::size_t> positions,
                 std::optional<std::uint64_t> skip) const {
    for (const std::size_t at : positions) {
      if (offset + at == skip) continue;
      Flip(window.subspan(at + form_.change_at, form_.after.size()), form_);
    }
  }

  File& file_;
  const Form& form_;
  Case letter_case_;
  std::uint64_t block_size_;
  bool all_;
  bool exclusive_ = false;
};

// Which occurrence of a dense stretch, found again, the first pass did not
// see: none when the count and positions are the same; the one at the
// difference of the positions' sums when there is one more; otherwise the
// stretch has changed.
std::optional<std::uint64_t> Stranger(const File& file, const Stretch& then,
                                      const Stretch& now) {
  if (now.count == then.count && now.position_sum == then.position_sum) {
    return std::nullopt;
  }
  if (now.count != then.count + 1) {
    ThrowChanged(file, "read", Changed::kContent);
  }
  return now.position_sum - then.position_sum;
}

void WriteDenseStretch(const Reader& reader, Writer& writer, const Plan& plan,
                       std::size_t index) {
  const std::uint64_t begin = index * plan.stretch_size;
  const std::uint64_t end = std::min(begin + plan.stretch_size, plan.length);
  const Stretch& then = plan.stretches[index];
  // Finds every occurrence of the piece in its window, and adds them up;
  // their positions go into `into`, as many as it holds.
  auto survey = [&](std::uint64_t offset, std::span<const char> window,
                    Stretch& now, std::span<std::size_t> into) {
    const Found found =
        reader.Find(plan.form, plan.letter_case, window, offset, into);
    now.count += found.count;
    now.position_sum += offset * found.count + found.position_sum;
    return into.first(std::min(found.count, into.size()));
  };
  // A stretch of one piece is read once; a longer one is first read through
  // to tell what it holds now.
  Stretch now;
  std::optional<std::uint64_t> skip;
  const bool one_piece = end - begin <= reader.piece_size;
  if (!one_piece) {
    for (std::uint64_t offset = begin; offset < end;
         offset += reader.piece_size) {
      survey(offset, reader.Piece(offset), now, {});
    }
    skip = Stranger(reader.file, then, now);
  }
  Stretch written;
  bool skipped = false;
  for (std::uint64_t offset = begin; offset < end;
       offset += reader.piece_size) {
    const std::span<char> window = reader.Piece(offset);
    std::span<const std::size_t> found;
    if (!skip && writer.JoinsAll()) {
      // Joined, the changes are made in the window page by page in the
      // scan that counts them, with no positions kept, and the densest
      // file is written at the speed of a copy.
      Found all;
      const std::span<const Page> pages =
          reader.ChangeByPage(plan.letter_case, window, offset, all);
      written.count += all.count;
      written.position_sum += offset * all.count + all.position_sum;
      if (one_piece) skip = Stranger(reader.file, then, written);
      const std::size_t reach = std::min(
          window.size(), reader.piece_size + kBytesForm.occurrence.size() - 1);
      if (!skip) {
        writer.AllByPage(window, offset, pages, reach, reader.found);
        continue;
      }
      // One more than the first pass saw: read again as it was, its
      // positions tell which.
      reader.Piece(offset);
      found = reader.found.first(reader
                                     .FindAll(plan.form, plan.letter_case,
                                              window, offset, reader.found)
                                     .count);
    } else {
      found = survey(offset, window, written, reader.found);
      if (one_piece) skip = Stranger(reader.file, then, written);
    }
    if (skip && *skip >= offset && *skip - offset < reader.piece_size) {
      skipped |= std::binary_search(found.begin(), found.end(),
                                    static_cast<std::size_t>(*skip - offset));
    }
    // Known before any write: the stranger must be one of those found.
    if (one_piece && skip && !skipped) {
      ThrowChanged(reader.file, "read", Changed::kContent);
    }
    writer.Piece(window, offset, found, skip);
  }
  // Read through twice, the stretch must have held the same both times.
  if (!one_piece && (written.count != now.count ||
                     written.position_sum != now.position_sum)) {
    ThrowChanged(reader.file, "read", Changed::kContent);
  }
  if (skip && !skipped) ThrowChanged(reader.file, "read", Changed::kContent);
}

}  // namespace

Plan FirstPass(File& file, std::size_t piece_size, Case letter_case,
               Chooser* chooser) {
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
  const Buffers buffers(piece_size, chooser);
  const Reader reader = buffers.ReaderOf(file, piece_size, plan.length);
  Surveyor surveyor(plan);
  std::size_t first[kFewOccurrences];
  for (std::uint64_t offset = 0; offset < plan.length; offset += piece_size) {
    const std::span<char> window = reader.Piece(offset);
    if (offset == 0) plan.form = FormOfStart(window);
    const std::size_t piece = std::min(window.size(), piece_size);
    if (plan.form == TextForm::kBytes && !plan.holds_nul) {
      plan.holds_nul = std::memchr(window.data(), 0, piece) != nullptr;
    }
    const Found found =
        reader.Find(plan.form, plan.letter_case, window, offset, first);
    // Below kMostStretches, so it fits.
    const auto stretch = static_cast<std::size_t>(offset / plan.stretch_size);
    if (found.count > 0) surveyor.Note(stretch, offset, found, first);
  }
  surveyor.Settle();
  // Content beyond the length (a file that grew, or a pseudo-file whose
  // length says nothing) would be left out of the rewrite.
  char beyond = 0;
  if (file.ReadAt(plan.length, &beyond, 1) != 0) {
    ThrowChanged(file, "read", Changed::kLonger);
  }
  return plan;
}

void SecondPass(File& file, const Plan& plan, std::size_t piece_size,
                Chooser* chooser) {
  if (plan.total == 0) return;
  // It decides again what the first pass decided, and tells nothing twice.
  if (chooser != nullptr) chooser->Reporting(false);
  CheckLength(file, plan.length);
  file.CheckWritableUpTo(plan.write_end);
  const Form& form = FormOf(plan.form);
  const Buffers buffers(piece_size, chooser);
  const Reader reader = buffers.ReaderOf(file, piece_size, plan.length);
  Writer writer(file, form, plan.letter_case, file.BlockSize(),
                chooser == nullptr);
  const SignalHold hold;
  writer.Hold();
  for (std::size_t index = 0; index < plan.stretches.size(); ++index) {
    const Stretch& stretch = plan.stretches[index];
    if (stretch.count > kFewOccurrences) {
      WriteDenseStretch(reader, writer, plan, index);
      continue;
    }
    const auto count = static_cast<std::size_t>(stretch.count);
    for (const std::uint64_t position :
         std::span(plan.positions).subspan(stretch.first_position, count)) {
      writer.Exactly(position);
    }
  }
  writer.Release();
  file.Sync();
  CheckLength(file, plan.length);
}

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

namespace {

// The chooser of a file, where the rules ask for one.
std::optional<Chooser> ChooserOf(Folder* referring, const Rules& rules) {
  if (!rules.only_existing || referring == nullptr) return std::nullopt;
  std::optional<Chooser> chooser(std::in_place, *referring, rules.root,
                                 rules.base_url);
  chooser->Reporting(rules.list_left);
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

}  // namespace

Outcome RewriteFile(const std::string& path, const Rules& rules) {
  std::unique_ptr<Folder> parent;
  if (rules.only_existing) parent = OpenParentFolder(path);
  std::optional<Chooser> chooser = ChooserOf(parent.get(), rules);
  Chooser* const choosing = chooser ? &*chooser : nullptr;
  if (!rules.dry_run) {
    const std::uint64_t changed = RewriteOpenFile(
        *OpenForUpdate(path), kPieceSize, rules.letter_case, choosing);
    return OutcomeOf(changed, chooser);
  }
  const std::unique_ptr<File> reading = OpenForReading(path);
  const Plan plan =
      FirstPass(*reading, kPieceSize, rules.letter_case, choosing);
  reading->Close();
  // Opened for writing and closed unwritten, as the real run would open
  // it: what would stop it stops this.
  if (plan.total > 0) OpenForUpdate(path)->Close();
  return OutcomeOf(plan.total, chooser);
}

Outcome RewriteFoundFile(Folder& folder, const std::string& name,
                         const Rules& rules, std::size_t piece_size) {
  std::optional<Chooser> chooser = ChooserOf(&folder, rules);
  Chooser* const choosing = chooser ? &*chooser : nullptr;
  const std::unique_ptr<File> reading = folder.OpenForReading(name);
  const ObjectId id = reading->Id();
  const Plan plan =
      FirstPass(*reading, piece_size, rules.letter_case, choosing);
  // Closed before the file is opened again: a lease is granted only to the
  // one open of the file.
  reading->Close();
  // A binary file is left, and has no references to tell of.
  if (plan.holds_nul) return {};
  if (plan.total == 0) return OutcomeOf(0, chooser);
  const std::unique_ptr<File> file = folder.ReopenForUpdate(name, id);
  if (!rules.dry_run) SecondPass(*file, plan, piece_size, choosing);
  file->Close();
  return OutcomeOf(plan.total, chooser);
}

}  // namespace png2jpg
