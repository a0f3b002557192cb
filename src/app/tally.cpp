/*
 * Counts what a run did and prints it as it goes, then puts the counts into one summary line. The
 * event methods, such as FileDone and ImageDone, add to atomic counters whether or not a listing
 * was asked for, then build whole lines and hand them to Print, which writes under the mutex.
 * Finish joins the counters into the summary, with LeftAlone, Skips and Images each giving an
 * empty string when they have nothing to tell. Print keeps the errno of standard output's first
 * failure in out_error_, which CheckOutput falls back on later.
 */
#include "app/tally.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "os/error.h"

namespace png2jpg {
namespace {

// Only a count of 1 takes the singular, so zero reads "0 files".
std::string Plural(std::uint64_t count, const char* one, const char* more) {
  return std::to_string(count) + ' ' + (count == 1 ? one : more);
}

// A size as the listing shows it: bytes, KiB, or MiB from 10 MiB on.
std::string SizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (std::uint64_t{10} << 20)) {
    // Adding half a unit before dividing rounds to the nearest: 1536 bytes give 2048 / 1024, "2
    // KiB".
    return std::to_string((bytes + 512) / 1024) + " KiB";
  }
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

}  // namespace

std::string EscapedPath(std::string_view path) {
  std::string escaped;
  for (const char c : path) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // below 0x20; as unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Three octal digits, highest first: 0x1b gives 0, 3, 3, so \033, and 0x7f gives \177. The
      // array has no terminator, hence the append by size.
      const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
      escaped.append(octal, sizeof octal);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void Tally::FileChanged(std::string_view path, std::uint64_t references) {
  references_ += references;
  ++files_;
  if (listing_ && files_listed_) {
    Print(out_, std::to_string(references) + '\t' + EscapedPath(path) + '\n');
  }
}

void Tally::Skipped(Skip why) { ++skipped_[static_cast<std::size_t>(why)]; }

void Tally::FileDone(std::string_view path, const Outcome& outcome) {
  if (outcome.binary) Skipped(Skip::kBinary);
  if (outcome.changed > 0) FileChanged(path, outcome.changed);
  left_ += outcome.left_total;
  if (!listing_ || !files_listed_ || outcome.left_total == 0) return;
  const std::string where = EscapedPath(path) + ':';
  // Gathered into one string for a single Print, so that lines from other threads cannot come
  // between them.
  std::string lines;
  for (const Left& left : outcome.lefts) {
    lines += where + std::to_string(left.line) + ": left " +
             EscapedPath(left.name) + ": " + EscapedPath(left.reason) + '\n';
  }
  // `lefts` may hold fewer entries than were counted: with 25 left and 20 held, the last line says
  // 5 more.
  if (outcome.left_total > outcome.lefts.size()) {
    lines += where + " and " +
             std::to_string(outcome.left_total - outcome.lefts.size()) +
             " more references left\n";
  }
  Print(out_, lines);
}

void Tally::ChangedSince(std::string_view path, std::uint64_t references) {
  left_ += references;
  if (!listing_ || !files_listed_) return;
  Print(out_, EscapedPath(path) + ": " +
                  Plural(references, "reference", "references") +
                  " changed since, left\n");
}

void Tally::Counted(std::uint64_t references, std::uint64_t left) {
  // Input without changes must not add to the number of files changed.
  if (references > 0) {
    references_ += references;
    ++files_;
  }
  left_ += left;
}

void Tally::Failed(std::string_view path, std::string_view call,
                   std::string_view reason) {
  if (!listing_) return;
  std::string line = "png2jpg-refs: ";
  if (!path.empty()) line += EscapedPath(path) + ": ";
  if (!call.empty()) line += std::string(call) + ": ";
  line += reason;
  Print(err_, line + '\n');
}

void Tally::CheckOutput() {
  if (!listing_) return;
  const std::lock_guard lock(mutex_);
  errno = 0;
  if (std::fflush(out_) != 0 || std::ferror(out_) != 0) {
    // The listing is lost: the run cannot say what it did.
    int error = errno != 0 ? errno : out_error_;
    if (error == 0) error = EIO;
    // With the flag cleared, a later check does not report the same failure again, and Lost
    // returns false until another write fails.
    std::clearerr(out_);
    ThrowFailure({error, std::generic_category()}, "write", "<stdout>");
  }
}

void Tally::Finish(std::size_t failures) {
  if (listing_) {
    Print(err_,
          "png2jpg-refs: " + Plural(references_, "reference", "references") +
              " in " + Plural(files_, "file", "files") +
              (dry_run_ ? " would change, " : " changed, ") +
              Plural(failures, "file", "files") + " failed" + LeftAlone() +
              Skips() + Images() + "\n");
  }
  // Taken only after the summary is printed: Print locks the same mutex, which is not recursive,
  // so holding it earlier would deadlock.
  const std::lock_guard lock(mutex_);
  std::fflush(out_);
}

void Tally::ImageDone(std::string_view path, const Conversion& conversion) {
  converting_ = true;
  std::string line;
  switch (conversion.decision) {
    case Decision::kConverted:
      ++converted_;
      line = "convert: " + EscapedPath(path) + ' ' +
             SizeText(conversion.png_size) + " -> " +
             SizeText(conversion.jpg_size);
      break;
    case Decision::kExisting:
      // A .jpg that was already there counts with the converted images in the summary.
      ++converted_;
      line = "convert: " + EscapedPath(path) + ": " +
             EscapedPath(conversion.jpg_name) + " already there";
      break;
    case Decision::kKept:
      ++kept_;
      line = "keep: " + EscapedPath(path) + ": " +
             std::string(KeepText(conversion.why));
      if (conversion.why == KeepWhy::kNotSmaller) {
        line += " (" + SizeText(conversion.png_size) + " -> " +
                SizeText(conversion.jpg_size) + ')';
      }
      break;
  }
  if (listing_) Print(files_listed_ ? out_ : err_, line + '\n');
}

void Tally::Removed(std::string_view path) {
  ++removed_;
  if (listing_ && files_listed_)
    Print(out_, "remove: " + EscapedPath(path) + '\n');
}

std::string Tally::Images() const {
  // Removals take precedence: once a file is counted as removed, the summary says nothing of
  // conversions.
  if (removed_ > 0) {
    return ", " + Plural(removed_, "file", "files") +
           (dry_run_ ? " created would be removed" : " created removed");
  }
  if (!converting_) return {};
  return ", " + Plural(converted_, "image", "images") +
         (dry_run_ ? " would be JPEG, " : " JPEG, ") + std::to_string(kept_) +
         " kept";
}

bool Tally::Lost() {
  if (!listing_) return false;
  const std::lock_guard lock(mutex_);
  return std::ferror(out_) != 0;
}

std::string Tally::Skips() const {
  // Rows are indexed by the numeric value of Skip, as skipped_ is, so their order must follow that
  // enum.
  constexpr const char* kWhy[kSkipReasons][2] = {{"hidden", "hidden"},
                                                 {"ignored", "ignored"},
                                                 {"binary", "binary"},
                                                 {"link", "links"},
                                                 {"special", "special"}};
  std::string skips;
  for (std::size_t why = 0; why < kSkipReasons; ++why) {
    const std::uint64_t count = skipped_[why];
    if (count == 0) continue;
    // Only the first reason with a count brings the word "skipped": ", skipped 2 hidden, 1 link".
    skips += skips.empty() ? ", skipped " : ", ";
    skips += Plural(count, kWhy[why][0], kWhy[why][1]);
  }
  return skips;
}

std::string Tally::LeftAlone() const {
  if (left_ == 0) return {};
  return ", " + Plural(left_, "reference", "references") + " left alone";
}

void Tally::Print(std::FILE* stream, const std::string& line) {
  // Guards the streams and out_error_ together, so callers must not hold mutex_.
  const std::lock_guard lock(mutex_);
  // What went to standard output first comes first where both streams go
  // to one place.
  const bool failed_before = std::ferror(out_) != 0;
  // Cleared so that an error left by some earlier call is not recorded as the reason for this
  // failure.
  errno = 0;
  if (stream != out_) std::fflush(out_);
  std::fwrite(line.data(), 1, line.size(), stream);
  // Why standard output first failed, for the check at the end, which may
  // come when nothing is left to write and no call says it again.
  if (!failed_before && std::ferror(out_) != 0) out_error_ = errno;
}

}  // namespace png2jpg
