#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "os/file.h"
#include "rewrite/choose.h"
#include "rewrite/rewrite.h"
#include "scan/scan.h"

namespace png2jpg {

/// What was found and changed in one page of the file, page by page: the
/// occurrences whose change lies within it, which start from `begin` in the
/// window, and where in the window their changes begin and end; and whether
/// one's change straddles the page's end, which is left to be written alone.
struct Page {
  std::size_t begin = 0;
  std::size_t count = 0;
  std::size_t changed_begin = 0;
  std::size_t changed_end = 0;
  bool straddled = false;
  std::size_t across = 0;  // where the one that straddles it starts
};

/// A page with at most this many changes has them made one by one, from
/// their positions; a denser one, or one after a dense page, by the scan's
/// replace.
inline constexpr std::size_t kFewInAPage = 8;

/// Reads the file a piece at a time into its one buffer, and finds the
/// occurrences that start in each piece. The buffer holds the piece's
/// window: the piece and the bytes of the next that an occurrence starting
/// in it may reach.
class Reader {
 public:
  /// `length`: the file's, as the pass knows it. Where only some
  /// occurrences are rewritten (--only-existing), `chooser` chooses them.
  Reader(File& file, std::size_t piece_size, std::uint64_t length,
         Chooser* chooser);

  File& file() const { return file_; }
  std::size_t piece_size() const { return piece_size_; }
  /// Room for the positions of every occurrence of a window.
  std::span<std::size_t> room() const { return room_; }

  /// Reads the window of the piece at `offset` into the buffer.
  std::span<char> ReadWindow(std::uint64_t offset);

  /// Finds the occurrences that start in the piece whose window is at
  /// `offset` (the chosen ones, with a chooser): their positions within the
  /// window, the first ones, as many as `into` holds, go into `into`.
  Found Find(TextForm form, Case letter_case, std::span<const char> window,
             std::uint64_t offset, std::span<std::size_t> into);

  /// With a chooser, what it chose each occurrence of the last Find on
  /// (Chooser::Choose), in order: as many as it found.
  std::span<const std::uint64_t> chosen() const { return chosen_; }
  Chooser* chooser() const { return chooser_; }

  /// As Find, every occurrence, whatever a chooser would say.
  Found FindAll(TextForm form, Case letter_case, std::span<const char> window,
                std::uint64_t offset, std::span<std::size_t> into) const;

  /// The piece's occurrences in a file of bytes, found and changed in the
  /// window page by page of the file, as a joined write of all of them needs
  /// (no chooser): where each page's changes lie, and the count and sum of
  /// the positions of all, `all`, found in the same scan.
  std::span<const Page> ChangeByPage(Case letter_case, std::span<char> window,
                                     std::uint64_t offset, Found& all);

 private:
  Found FindChosen(TextForm form, Case letter_case,
                   std::span<const char> window, std::uint64_t offset,
                   std::span<std::size_t> into);

  File& file_;
  std::size_t piece_size_;
  std::uint64_t length_;
  Chooser* chooser_;
  std::size_t window_size_;
  // Page-aligned: the system copies a read into memory several times
  // faster where its destination starts on such an edge.
  struct AlignedDelete {
    void operator()(char* bytes) const {
      ::operator delete[](bytes, std::align_val_t{kBufferAlignment});
    }
  };
  static constexpr std::size_t kBufferAlignment = 4096;
  std::unique_ptr<char[], AlignedDelete> window_;
  // At most one occurrence per 4 bytes of a window.
  std::unique_ptr<std::size_t[]> room_storage_;
  std::span<std::size_t> room_;
  // What was changed in each page that a piece touches.
  std::vector<Page> pages_;
  // All of a window's occurrences, before the chooser's choice, and what
  // it chose those it chose on.
  std::vector<std::size_t> every_;
  std::vector<std::uint64_t> chosen_;
  // The line breaks before the piece read last, for the chooser's report.
  std::uint64_t lines_before_ = 0;
};

}  // namespace png2jpg
