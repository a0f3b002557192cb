#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "os/file.h"
#include "rewrite/form.h"
#include "rewrite/reader.h"
#include "scan/scan.h"

namespace png2jpg {

/// The second pass's writes: one occurrence at a time, or joined while the
/// file is held exclusively. Every write that a failure cuts inside a
/// change is mended first: what landed of that change is put back.
class Writer {
 public:
  /// `all`: every occurrence of a window is changed, none left by a choice.
  Writer(File& file, const Form& form, Case letter_case,
         std::uint64_t block_size, bool all)
      : file_(file),
        form_(form),
        letter_case_(letter_case),
        block_size_(block_size),
        all_(all) {}

  /// Tries to hold the file, for joined writes. They keep clear of the
  /// edges that changes straddle, which are 4 KiB edges, and of the file's
  /// block edges, which are too where blocks are whole pages; with any
  /// other block size every write is exact, and nothing is held.
  void Hold();

  /// After a hold that broke (another program opened the file), tries to
  /// hold it again: once that program has closed it, the kernel grants it,
  /// and the rest of the file is written joined again. One try costs a few
  /// calls; where no hold was ever granted, none is tried.
  void HoldAgain();

  /// Whether changes may still be joined: the file is held, and nobody has
  /// asked for it. Once somebody has, the hold is let go at once.
  bool Exclusive();

  /// Lets go of the hold.
  void Release();

  /// Reads the occurrence at `position` again and writes its change.
  void WriteOne(std::uint64_t position);

  /// Writes the changes of the occurrences at `positions` (within `window`,
  /// the piece at `offset` as read just now), but for the one at `skip`:
  /// joined where the file is held, each on its own where it is not.
  void WriteFound(std::span<char> window, std::uint64_t offset,
                  std::span<const std::size_t> positions,
                  std::optional<std::uint64_t> skip);

  /// Whether every occurrence of a piece may be changed page by page and
  /// written joined (Reader::ChangeByPage, WriteByPage): in a file of
  /// bytes, none left by a choice, while the file is held. Not asked of
  /// the system here: WriteByPage asks just before it writes, and where
  /// somebody has asked for the file by then, writes one at a time.
  bool JoinsAll() const { return &form_ == &kBytesForm && all_ && exclusive_; }

  /// Writes the changes of every occurrence in `pages`, as ChangeByPage made
  /// them in `window`, the piece at `offset` as read just now (up to
  /// `reach`, the most its occurrences reach): the pages in a row that hold
  /// changes, with no change across the edges between, in one write; a
  /// change across an edge in one of its own. Once the hold is gone, the
  /// rest one at a time, their positions found in `room`.
  void WriteByPage(std::span<char> window, std::uint64_t offset,
                   std::span<const Page> pages, std::size_t reach,
                   std::span<std::size_t> room);

 private:
  // Where the change of the occurrence at `at` in the window at `offset`
  // starts in the file.
  std::uint64_t ChangeOf(std::uint64_t offset, std::size_t at) const {
    return offset + at + form_.change_at;
  }
  // From the change at index i on, one past the last that one joined write
  // takes: page by page, while the next page holds a change and no change
  // lies across the edge before it.
  std::size_t EndOfRun(std::uint64_t offset,
                       std::span<const std::size_t> positions,
                       std::size_t i) const;
  // A write from the window, which only the hold keeps true to the file;
  // then a check that the hold was not taken away meanwhile.
  void WriteJoined(std::uint64_t offset, std::span<const char> bytes);
  void WriteAll(std::uint64_t offset, std::span<const char> bytes);
  void MendCut(std::uint64_t offset, std::span<const char> bytes,
               std::size_t done);

  File& file_;
  const Form& form_;
  Case letter_case_;
  std::uint64_t block_size_;
  bool all_;
  bool exclusive_ = false;
  bool ever_held_ = false;
};

}  // namespace png2jpg
