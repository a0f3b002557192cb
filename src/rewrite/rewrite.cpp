#include "rewrite/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "os/error.h"
#include "os/signal_hold.h"
#include "scan/scan.h"

namespace png2jpg {
namespace {

// An occurrence that starts in a piece ends at most this far beyond it, so
// each piece is read with this many bytes of the next.
constexpr std::size_t kLookahead = 3;
// A stretch with at most this many occurrences gets one small write for
// each; a denser one is read again, replaced and written as one span.
constexpr std::size_t kFewOccurrences = 8;
// The file is cut into at most this many stretches, so that what the first
// pass keeps for the second stays small for a file of any length.
constexpr std::size_t kMostStretches = 16384;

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

// What the first pass found, for the second: the occurrences of each
// stretch of the file, and where those of the sparse stretches are.
struct Plan {
  std::uint64_t length = 0;
  std::uint64_t stretch = 0;             // bytes, a whole number of pieces
  std::vector<std::uint64_t> counts;     // one per stretch
  std::vector<std::uint64_t> positions;  // of the stretches with few
  std::uint64_t total = 0;
  std::uint64_t end = 0;  // one past the last byte to be written
  bool holds_nul = false;
};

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

// The window of the piece at `offset`: the piece and the bytes of the next
// that an occurrence starting in it may reach.
std::span<char> ReadPiece(File& file, std::span<char> buffer,
                          std::uint64_t offset, std::uint64_t length) {
  const auto size = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffer.size(), length - offset));
  ReadExactly(file, offset, buffer.first(size));
  return buffer.first(size);
}

// Notes the occurrences of one piece. A stretch's positions are kept while
// it has few, and dropped once it has more.
void Note(Plan& plan, std::uint64_t offset, const Found& found,
          std::span<const std::size_t> first) {
  // Below kMostStretches, so it fits.
  const auto stretch = static_cast<std::size_t>(offset / plan.stretch);
  std::uint64_t& count = plan.counts[stretch];
  const std::uint64_t before = count;
  count += found.count;
  plan.total += found.count;
  plan.end = offset + found.last + 3;
  if (count <= kFewOccurrences) {
    for (std::size_t i = 0; i < found.count; ++i) {
      plan.positions.push_back(offset + first[i]);
    }
  } else if (before <= kFewOccurrences) {
    plan.positions.resize(plan.positions.size() -
                          static_cast<std::size_t>(before));
  }
}

// The first pass: reads the whole file, writes nothing.
Plan Survey(File& file, std::span<char> buffer, std::size_t piece) {
  Plan plan;
  plan.length = file.Length();
  const std::uint64_t pieces = DivideRoundingUp(plan.length, piece);
  plan.stretch = DivideRoundingUp(pieces, kMostStretches) * piece;
  plan.stretch = std::max<std::uint64_t>(plan.stretch, piece);
  plan.counts.assign(
      static_cast<std::size_t>(DivideRoundingUp(plan.length, plan.stretch)), 0);
  std::size_t first[kFewOccurrences + 1];
  for (std::uint64_t offset = 0; offset < plan.length; offset += piece) {
    const std::span<const char> window =
        ReadPiece(file, buffer, offset, plan.length);
    const Found found = FindPng(window, first);
    if (found.count > 0) Note(plan, offset, found, first);
    plan.holds_nul = plan.holds_nul ||
                     std::memchr(window.data(), 0, window.size()) != nullptr;
  }
  // Content beyond the length (a file that grew, or a pseudo-file whose
  // length says nothing) would be left out of the rewrite.
  char beyond = 0;
  if (file.ReadAt(plan.length, &beyond, 1) != 0) {
    ThrowChanged(file, "read", Changed::kLonger);
  }
  return plan;
}

void CheckLength(File& file, std::uint64_t length) {
  if (file.Length() != length) ThrowChanged(file, "fstat", Changed::kLength);
}

// A write cut short stops where the system chose, which may be inside an
// occurrence, between its 'j' and its 'p': ".jng". Before the failure goes
// on, that 'j' gets its 'p' back, so the occurrence is old, not broken.
void MendCut(File& file, std::uint64_t offset, std::span<const char> bytes,
             std::size_t done) {
  if (bytes[done - 1] != 'j' || bytes[done] != 'p') return;
  char old = 0;
  if (file.ReadAt(offset + done, &old, 1) == 1 && old == 'n') {
    file.WriteAt(offset + done - 1, "p", 1);
  }
}

void WriteAll(File& file, std::uint64_t offset, std::span<const char> bytes) {
  std::size_t done = 0;
  try {
    while (done < bytes.size()) {
      done +=
          file.WriteAt(offset + done, bytes.data() + done, bytes.size() - done);
    }
  } catch (...) {
    // Not handled here: mended, then on its way to the one handler.
    if (done > 0) MendCut(file, offset, bytes, done);
    throw;
  }
}

void ReplaceOneAt(File& file, std::uint64_t position) {
  char bytes[4];
  ReadExactly(file, position, bytes);
  if (std::string_view(bytes, 4) != ".png") {
    ThrowChanged(file, "read", Changed::kContent);
  }
  WriteAll(file, position + 1, std::span<const char>("jp", 2));
}

void ReplaceInStretch(File& file, const Plan& plan, std::size_t stretch,
                      std::span<char> buffer, std::size_t piece) {
  const std::uint64_t begin = stretch * plan.stretch;
  const std::uint64_t end = std::min(begin + plan.stretch, plan.length);
  const std::uint64_t expected = plan.counts[stretch];
  std::uint64_t seen = 0;
  for (std::uint64_t offset = begin; offset < end; offset += piece) {
    const std::span<char> window = ReadPiece(file, buffer, offset, plan.length);
    const Replaced replaced = ReplacePngWithJpg(window);
    seen += replaced.count;
    if (seen > expected || (offset + piece >= end && seen != expected)) {
      ThrowChanged(file, "read", Changed::kContent);
    }
    if (replaced.count == 0) continue;
    WriteAll(file, offset + replaced.begin,
             window.subspan(replaced.begin, replaced.end - replaced.begin));
  }
}

// The second pass: every change, stretch by stretch.
void WriteChanges(File& file, const Plan& plan, std::span<char> buffer,
                  std::size_t piece) {
  auto position = plan.positions.begin();
  for (std::size_t stretch = 0; stretch < plan.counts.size(); ++stretch) {
    const std::uint64_t count = plan.counts[stretch];
    if (count > kFewOccurrences) {
      ReplaceInStretch(file, plan, stretch, buffer, piece);
      continue;
    }
    for (std::uint64_t i = 0; i < count; ++i) ReplaceOneAt(file, *position++);
  }
}

// The second pass and what follows it, for a plan with changes.
void WriteAndClose(File& file, const Plan& plan, std::span<char> window,
                   std::size_t piece_size) {
  CheckLength(file, plan.length);
  file.CheckWritableUpTo(plan.end);
  const SignalHold hold;
  WriteChanges(file, plan, window, piece_size);
  file.Sync();
  CheckLength(file, plan.length);
  file.Close();
}

std::unique_ptr<char[]> NewBuffer(std::size_t piece_size) {
  return std::make_unique_for_overwrite<char[]>(piece_size + kLookahead);
}

}  // namespace

std::uint64_t RewriteOpenFile(File& file, std::size_t piece_size) {
  const auto buffer = NewBuffer(piece_size);
  const std::span<char> window(buffer.get(), piece_size + kLookahead);
  const Plan plan = Survey(file, window, piece_size);
  if (plan.total == 0) {
    // What a write of the same bytes would have done to the file's times.
    if (plan.length > 0) file.MarkModified();
    file.Close();
    return 0;
  }
  WriteAndClose(file, plan, window, piece_size);
  return plan.total;
}

std::uint64_t RewriteFile(const std::string& path, const Rules& rules) {
  if (!rules.dry_run) return RewriteOpenFile(*OpenForUpdate(path));
  const auto buffer = NewBuffer(kPieceSize);
  const std::span<char> window(buffer.get(), kPieceSize + kLookahead);
  const std::unique_ptr<File> reading = OpenForReading(path);
  const Plan plan = Survey(*reading, window, kPieceSize);
  reading->Close();
  // Opened for writing and closed unwritten, as the real run would open
  // it: what would stop it stops this.
  if (plan.total > 0) OpenForUpdate(path)->Close();
  return plan.total;
}

std::uint64_t RewriteFoundFile(Folder& folder, const std::string& name,
                               const Rules& rules, std::size_t piece_size) {
  const auto buffer = NewBuffer(piece_size);
  const std::span<char> window(buffer.get(), piece_size + kLookahead);
  const std::unique_ptr<File> reading = folder.OpenForReading(name);
  const ObjectId id = reading->Id();
  const Plan plan = Survey(*reading, window, piece_size);
  reading->Close();
  if (plan.total == 0 || plan.holds_nul) return 0;
  const std::unique_ptr<File> file = folder.ReopenForUpdate(name, id);
  if (rules.dry_run) {
    file->Close();
  } else {
    WriteAndClose(*file, plan, window, piece_size);
  }
  return plan.total;
}

}  // namespace png2jpg
