#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/dir.h"
#include "os/file.h"

namespace png2jpg {

/// How much of the file the rewrite reads at a time, into its one buffer.
inline constexpr std::size_t kPieceSize = std::size_t{256} << 10;

/// What a run asks of the rewrite beyond its usual work.
struct Rules {
  /// Change nothing, and only count what would change. A file with
  /// something to change is still opened for writing, and closed unwritten,
  /// so that what would stop the real run stops this too.
  bool dry_run = false;
};

/// Rewrites the open file in place so that every ".png" in it reads ".jpg",
/// then closes it. The length never changes, and only the bytes that change
/// are written.
///
/// First the whole file is read, from its first byte to its end, and
/// nothing is written: its content must be exactly as long as the file said
/// when this began. Then, if there was nothing to replace, the file is only
/// marked as modified; otherwise the changes are written (each occurrence
/// read again first, so that a file changed meanwhile fails rather than
/// taking a wrong write), synced, and the length is checked once more.
///
/// Throws on any failure. A failure before the writes leaves the file as it
/// was; during them, every occurrence is left either old or new.
/// Returns how many occurrences it changed.
std::uint64_t RewriteOpenFile(File& file, std::size_t piece_size = kPieceSize);

/// Opens the file at path with OpenForUpdate and rewrites it as above;
/// returns how many occurrences it changed, or in a dry run would change.
std::uint64_t RewriteFile(const std::string& path, const Rules& rules = {});

/// Rewrites the file `name` that a folder walk found in `folder`, by
/// stricter rules than a named file's: it is opened for reading only and
/// read once, and left exactly as it was, not even marked as modified, when
/// it has nothing to replace or holds a NUL byte (a binary file: an image,
/// a font, an archive). Otherwise it is opened again, for writing, checked
/// to be the same file, and its changes are written as above. Returns how
/// many occurrences it changed, or in a dry run would change: 0 for a file
/// left alone.
std::uint64_t RewriteFoundFile(Folder& folder, const std::string& name,
                               const Rules& rules = {},
                               std::size_t piece_size = kPieceSize);

}  // namespace png2jpg
