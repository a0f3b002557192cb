#include "rewrite/filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "rewrite/reference.h"
#include "scan/scan.h"

namespace png2jpg {
namespace {

// The bytes at the end of what was read that may begin an occurrence that
// the next read completes: they wait for it. A chooser also needs the byte
// after an occurrence.
constexpr std::size_t kHeldBack = 3;
constexpr std::size_t kHeldBackToChoose = 4;
// What a chooser may need before an occurrence: the '.' and the name.
constexpr std::size_t kHistory = kLongestName + 1;

constexpr std::size_t kAlignment = 4096;
struct AlignedDelete {
  void operator()(char* bytes) const {
    ::operator delete[](bytes, std::align_val_t{kAlignment});
  }
};

// Replaces the chosen occurrences of `text`, which starts `history` bytes
// after the bytes already written that it keeps in front, and whose first
// `done` bytes are final. Returns how many it replaced.
std::uint64_t ReplaceChosen(std::span<char> text, std::size_t history,
                            std::size_t done, bool at_start, Case letter_case,
                            Chooser& chooser, std::uint64_t& line,
                            std::size_t& counted,
                            std::vector<std::size_t>& at) {
  const std::span<char> fresh = text.subspan(history);
  at.resize(FindPng(fresh, {}, letter_case).count);
  FindPng(fresh, at, letter_case);
  std::uint64_t replaced = 0;
  for (const std::size_t found : at) {
    const std::size_t position = history + found;
    // One that the held bytes end in comes again, whole, with the next.
    if (position >= done) break;
    if (chooser.reporting()) {
      line += static_cast<std::uint64_t>(std::count(
          text.begin() + static_cast<std::ptrdiff_t>(counted),
          text.begin() + static_cast<std::ptrdiff_t>(position), '\n'));
      counted = position;
    }
    const std::size_t from = position > kHistory ? position - kHistory : 0;
    const std::size_t to = std::min(position + 5, text.size());
    const std::string_view around(text.data() + from, to - from);
    if (chooser.ChooseIn(around, position - from, at_start && from == 0,
                         line)) {
      text[position + 1] ^= kToJ;
      text[position + 2] ^= kToP;
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace

std::uint64_t Filter(Stream& in, Stream& out, const Rules& rules,
                     std::size_t piece_size, Chooser* chooser) {
  const std::size_t held_back =
      chooser != nullptr ? kHeldBackToChoose : kHeldBack;
  const std::size_t history_room = chooser != nullptr ? kHistory : 0;
  // Each read lands on a page edge, where the system copies it several
  // times faster; the bytes kept from before lie just in front of it.
  const std::size_t front =
      (history_room + held_back + kAlignment - 1) / kAlignment * kAlignment;
  const std::unique_ptr<char[], AlignedDelete> buffer(static_cast<char*>(
      ::operator new[](front + piece_size, std::align_val_t{kAlignment})));
  char* const reads = buffer.get() + front;
  std::vector<std::size_t> positions;
  std::uint64_t count = 0;
  std::uint64_t line = 1;   // of the byte at `counted`, for the report
  std::size_t counted = 0;  // from `text`
  bool at_start = true;     // whether `text` begins with the input
  std::size_t history = 0;  // bytes written already, kept in front
  std::size_t held = 0;     // bytes from the last read, after them
  for (;;) {
    const std::size_t got = in.Read(reads, piece_size);
    char* const text = reads - held - history;
    char* const pending = text + history;
    const std::size_t size = held + got;
    // At the end every byte is final; before it, the last few may still
    // begin an occurrence (or, for a chooser, be the byte after one).
    const std::size_t done = got == 0 ? size : size - std::min(size, held_back);
    if (chooser == nullptr) {
      count +=
          ReplacePngWithJpg(std::span<char>(pending, size), rules.letter_case)
              .count;
    } else {
      count += ReplaceChosen(std::span<char>(text, history + size), history,
                             history + done, at_start, rules.letter_case,
                             *chooser, line, counted, positions);
    }
    if (!rules.dry_run && done > 0) out.Write(pending, done);
    if (got == 0) return count;
    // What stays in front of the next read: the last bytes written, as many
    // as a chooser may look back, then those held back.
    const std::size_t keep_history = std::min(history + done, history_room);
    const std::size_t start = history + done - keep_history;
    if (chooser != nullptr && chooser->reporting() && counted < start) {
      line += static_cast<std::uint64_t>(
          std::count(text + counted, text + start, '\n'));
      counted = start;
    }
    counted = counted > start ? counted - start : 0;
    at_start = at_start && start == 0;
    const std::size_t kept = history + size - start;
    std::memmove(reads - kept, text + start, kept);
    history = keep_history;
    held = size - done;
  }
}

}  // namespace png2jpg
