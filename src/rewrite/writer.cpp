#include "rewrite/writer.h"

#include <algorithm>
#include <cstdint>

#include "rewrite/mismatch.h"

namespace png2jpg {

void Writer::Hold() {
  const bool pages = block_size_ <= kPageSize || block_size_ % kPageSize == 0;
  exclusive_ = pages && file_.TryHoldExclusive();
  ever_held_ = ever_held_ || exclusive_;
}

void Writer::HoldAgain() {
  if (ever_held_ && !exclusive_) exclusive_ = file_.TryHoldExclusive();
}

bool Writer::Exclusive() {
  if (!exclusive_) return false;
  if (file_.HoldsExclusive()) return true;
  Release();
  return false;
}

void Writer::Release() {
  exclusive_ = false;
  file_.ReleaseExclusive();
}

void Writer::WriteOne(std::uint64_t position) {
  char now[kUtf16LeForm.occurrence.size()];
  const std::span<char> bytes(now, form_.occurrence.size());
  ReadExactly(file_, position, bytes);
  if (!Matches({bytes.data(), bytes.size()}, form_.occurrence, letter_case_)) {
    ThrowMismatch(file_, "read", Mismatch::kContent);
  }
  // The change, made in a copy of its own bytes: each byte flipped.
  char change[kMostChange];
  const std::size_t size = std::min(form_.after.size(), kMostChange);
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(form_.change_at),
              size, change);
  Flip({change, size}, form_);
  WriteAll(position + form_.change_at, {change, size});
}

void Writer::WriteFound(std::span<char> window, std::uint64_t offset,
                        std::span<const std::size_t> positions,
                        std::optional<std::uint64_t> skip) {
  const std::size_t size = form_.after.size();
  std::size_t i = 0;
  bool changed = false;  // in the window, for joined writes
  while (i < positions.size()) {
    if (!Exclusive()) {
      for (; i < positions.size(); ++i) {
        if (offset + positions[i] != skip) WriteOne(offset + positions[i]);
      }
      return;
    }
    if (!changed) {
      for (const std::size_t at : positions) {
        if (offset + at == skip) continue;
        Flip(window.subspan(at + form_.change_at, size), form_);
      }
      changed = true;
    }
    const std::uint64_t begin = ChangeOf(offset, positions[i]);
    if (begin / kPageSize != (begin + size - 1) / kPageSize) {
      // Across a page edge: a write of its own.
      if (offset + positions[i] != skip) {
        WriteJoined(begin, window.subspan(
                               static_cast<std::size_t>(begin - offset), size));
      }
      ++i;
      continue;
    }
    const std::size_t next = EndOfRun(offset, positions, i);
    const std::uint64_t end = ChangeOf(offset, positions[next - 1]) + size;
    WriteJoined(begin, window.subspan(static_cast<std::size_t>(begin - offset),
                                      static_cast<std::size_t>(end - begin)));
    i = next;
  }
}

std::size_t Writer::EndOfRun(std::uint64_t offset,
                             std::span<const std::size_t> positions,
                             std::size_t i) const {
  const std::size_t size = form_.after.size();
  std::uint64_t page = ChangeOf(offset, positions[i]) / kPageSize;
  std::size_t next = i;
  for (;;) {
    const std::uint64_t edge = (page + 1) * kPageSize;
    // The first change that does not end before the edge.
    next = static_cast<std::size_t>(
        std::lower_bound(positions.begin() + static_cast<std::ptrdiff_t>(next),
                         positions.end(), edge - (size - 1),
                         [&](std::size_t at, std::uint64_t key) {
                           return ChangeOf(offset, at) < key;
                         }) -
        positions.begin());
    if (next == positions.size() || ChangeOf(offset, positions[next]) < edge ||
        ChangeOf(offset, positions[next]) / kPageSize > page + 1) {
      return next;
    }
    ++page;
  }
}

void Writer::WriteByPage(std::span<char> window, std::uint64_t offset,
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
        WriteOne(offset + begin + at);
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
      WriteJoined(offset + begin,
                  window.subspan(begin, pages[end - 1].changed_end - begin));
    } else {
      end = first + 1;
    }
    if (pages[end - 1].straddled) WriteOne(offset + pages[end - 1].across);
    first = end;
  }
}

void Writer::WriteJoined(std::uint64_t offset, std::span<const char> bytes) {
  WriteAll(offset, bytes);
  file_.CheckHoldKept();
}

void Writer::WriteAll(std::uint64_t offset, std::span<const char> bytes) {
  std::size_t done = 0;
  try {
    while (done < bytes.size()) {
      done += file_.WriteAt(offset + done, bytes.data() + done,
                            bytes.size() - done);
    }
  } catch (...) {
    // Not handled here: mended, then on its way to the one handler.
    if (done > 0) MendCut(offset, bytes, done);
    throw;
  }
}

// A write cut short stops where the system chose, which may be inside an
// occurrence's change, between its 'j' and its 'p': ".jng". Before the
// failure goes on, what landed of that change is put back, so that the
// occurrence is old, not broken.
void Writer::MendCut(std::uint64_t offset, std::span<const char> bytes,
                     std::size_t done) {
  const std::size_t size = form_.after.size();
  for (std::size_t landed = 1; landed < size && landed <= done; ++landed) {
    const std::size_t start = done - landed;
    if (start + size > bytes.size()) continue;
    // What the bytes were before this change, if they are one.
    char old[kMostChange];
    std::copy_n(bytes.data() + start, size, old);
    Flip({old, size}, form_);
    if (!Matches({old, size}, form_.before, letter_case_)) continue;
    // The change was cut after `landed` bytes if the rest is still old.
    char rest[kMostChange];
    const std::size_t got = ReadFull(file_, offset + done, rest, size - landed);
    if (std::string_view(rest, got) ==
        std::string_view(old + landed, size - landed)) {
      file_.WriteAt(offset + start, old, landed);
    }
    return;
  }
}

}  // namespace png2jpg
