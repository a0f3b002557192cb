#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/stream.h"
#include "rewrite/diff.h"

namespace png2jpg {

/// The most a diff hands its stream in one write.
inline constexpr std::size_t kDiffChunk = std::size_t{64} << 10;

/// A diff's lines as `git diff` writes them, plain or in its colors, into a
/// buffer that goes to the stream whenever it fills, and at Flush.
///
/// A line is written in parts: Begin with its sign (' ', '-' or '+'), its
/// bytes in any number of Content and Highlight calls, then End. In color,
/// the line's color ends before a CR that ends it, as git writes it; a CR
/// at the end of a part is held back until the next part tells whether it
/// ends the line.
class DiffOutput {
 public:
  DiffOutput(Stream& out, Color color);

  /// "--- a/NAME" and "+++ b/NAME", NAME quoted where it needs to be.
  void Headers(std::string_view name);
  /// "Binary files a/NAME and b/NAME differ".
  void Binary(std::string_view name);
  /// "@@ -first,lines +first,lines @@", ",lines" left out for one line.
  void HunkHeader(std::uint64_t first, std::uint64_t lines);

  void Begin(char sign);
  /// Bytes of the line, no LF among them.
  void Content(std::string_view bytes);
  /// Bytes of the line that stand out: the letters of an occurrence that
  /// changes.
  void Highlight(std::string_view bytes);
  /// Ends the line: with its LF, or, for a last line without one, with the
  /// line that says so.
  void End(bool newline);

  /// Hands the stream all that is buffered.
  void Flush();

 private:
  void Put(std::string_view bytes);
  void PutHeld();

  Stream& out_;
  bool color_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool cr_held_ = false;
};

/// `prefix` and `name` as one name of a header, in double quotes and with
/// C escapes where the name has a control character, '"', '\' or a byte
/// above 127, as git writes it.
std::string QuotedName(std::string_view prefix, std::string_view name);

}  // namespace png2jpg
