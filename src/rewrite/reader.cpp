#include "rewrite/reader.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "rewrite/form.h"
#include "rewrite/mismatch.h"

namespace png2jpg {
namespace {

// Finds and changes the occurrences in `bytes`, which start at noted.begin
// in the window: few, from their positions; many, or after a dense page
// (`dense`), by the scan's replace, which counts them too.
void ChangePage(std::span<char> bytes, Case letter_case, bool dense,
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

}  // namespace

Reader::Reader(File& file, std::size_t piece_size, std::uint64_t length,
               Chooser* chooser)
    : file_(file),
      piece_size_(piece_size),
      length_(length),
      chooser_(chooser),
      window_size_(piece_size + kLookahead),
      window_(static_cast<char*>(
          ::operator new[](window_size_, std::align_val_t{kBufferAlignment}))),
      room_storage_(std::make_unique_for_overwrite<std::size_t[]>(
          window_size_ / kBytesForm.occurrence.size() + 1)),
      room_(room_storage_.get(),
            window_size_ / kBytesForm.occurrence.size() + 1),
      pages_(static_cast<std::size_t>(piece_size / kPageSize) + 2) {}

std::span<char> Reader::ReadWindow(std::uint64_t offset) {
  const auto size = static_cast<std::size_t>(
      std::min<std::uint64_t>(window_size_, length_ - offset));
  const std::span<char> window(window_.get(), size);
  ReadExactly(file_, offset, window);
  return window;
}

Found Reader::Find(TextForm form, Case letter_case,
                   std::span<const char> window, std::uint64_t offset,
                   std::span<std::size_t> into) {
  if (chooser_ == nullptr) {
    return FindAll(form, letter_case, window, offset, into);
  }
  return FindChosen(form, letter_case, window, offset, into);
}

// Of those found, only the ones the chooser takes. Only files of bytes have
// references that it reads; in UTF-16, none is taken.
Found Reader::FindChosen(TextForm form, Case letter_case,
                         std::span<const char> window, std::uint64_t offset,
                         std::span<std::size_t> into) {
  Found chosen;
  chosen_.clear();
  const std::size_t piece = std::min(window.size(), piece_size_);
  if (form == TextForm::kBytes) {
    // Counted first, so that the room for them is as large as a page
    // needs, never a whole piece's worth.
    every_.resize(FindAll(form, letter_case, window, offset, {}).count);
    FindAll(form, letter_case, window, offset, every_);
    std::uint64_t line = lines_before_ + 1;
    std::size_t counted = 0;
    for (const std::size_t at : every_) {
      if (chooser_->reporting()) {
        line += static_cast<std::uint64_t>(
            std::count(window.begin() + static_cast<std::ptrdiff_t>(counted),
                       window.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        counted = at;
      }
      const std::optional<std::uint64_t> on =
          chooser_->Choose(file_, offset + at, length_, line, window, offset);
      if (!on) continue;
      chosen_.push_back(*on);
      if (chosen.count < into.size()) into[chosen.count] = at;
      ++chosen.count;
      chosen.last = at;
      chosen.position_sum += at;
    }
  }
  if (chooser_->reporting()) {
    lines_before_ += static_cast<std::uint64_t>(
        std::count(window.begin(),
                   window.begin() + static_cast<std::ptrdiff_t>(piece), '\n'));
  }
  return chosen;
}

Found Reader::FindAll(TextForm form, Case letter_case,
                      std::span<const char> window, std::uint64_t offset,
                      std::span<std::size_t> into) const {
  // Only as many bytes of the next piece as an occurrence may reach, so
  // that none that starts there is counted here.
  const std::size_t reach = FormOf(form).occurrence.size() - 1;
  window = window.first(std::min(window.size(), piece_size_ + reach));
  if (form == TextForm::kBytes) return FindPng(window, into, letter_case);
  // Characters start at the even offsets of the file, after its mark.
  const std::size_t skip = offset % 2;
  if (window.size() <= skip) return {};
  Found seen = FindPng16(window.subspan(skip), into,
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

std::span<const Page> Reader::ChangeByPage(Case letter_case,
                                           std::span<char> window,
                                           std::uint64_t offset, Found& all) {
  constexpr auto kPage = static_cast<std::int64_t>(kPageSize);
  constexpr auto kSize =
      static_cast<std::int64_t>(kBytesForm.occurrence.size());
  const auto piece =
      static_cast<std::int64_t>(std::min(window.size(), piece_size_));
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
    Page& noted = pages_[used++];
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
  return std::span<const Page>(pages_).first(used);
}

}  // namespace png2jpg
