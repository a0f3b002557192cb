#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "convert/convert.h"
#include "rewrite/rewrite.h"
#include "walk/walk.h"

namespace png2jpg {

/// What a run did, as it goes: each file that changed (or in a dry run
/// would change) and each failure, told on the standard streams where the
/// user asked for it (-n, -v), and counted for the summary. Files of a walk
/// are told from several threads; each line is written whole.
class Tally {
 public:
  /// `listing`: print a line per file and per failure, and the summary.
  /// `out` and `err` stand for standard output and standard error.
  Tally(bool listing, bool dry_run, std::FILE* out = stdout,
        std::FILE* err = stderr)
      : listing_(listing), dry_run_(dry_run), out_(out), err_(err) {}

  /// Whether files have lines of their own on standard output; not where
  /// that holds something else (a diff). Failures and the summary stay.
  void ListFiles(bool on) { files_listed_ = on; }

  /// A file changed: "COUNT<tab>PATH" on standard output.
  void FileChanged(std::string_view path, std::uint64_t references);
  /// A file done: its line if it changed, then one line for each
  /// reference left alone, "PATH:LINE: left NAME: REASON".
  void FileDone(std::string_view path, const Outcome& outcome);
  /// Changes that have no line of their own (those of standard input,
  /// whose output is on standard output), only counted, with the
  /// references left alone there.
  void Counted(std::uint64_t references, std::uint64_t left = 0);
  /// References of a file that an undo left, as they changed since the
  /// run: counted, and where the user asked, "PATH: N references changed
  /// since, left".
  void ChangedSince(std::string_view path, std::uint64_t references);
  /// A failure: "png2jpg-refs: PATH: CALL: REASON" on standard error, the
  /// path or the call left out where empty.
  void Failed(std::string_view path, std::string_view call,
              std::string_view reason);
  /// Throws where the listing could not be written whole to standard
  /// output (a full disk, a closed stream): a run that cannot say what it
  /// did has failed.
  void CheckOutput();
  /// The summary line on standard error, then standard output flushed.
  void Finish(std::size_t failures);
  /// An entry that a walk left out, counted by why for the summary; a
  /// binary file is counted as FileDone tells it.
  void Skipped(Skip why);
  /// An image's conversion decided (--convert), counted for the summary,
  /// and where the user asked, told: "convert: PATH 412 KiB -> 61 KiB",
  /// "convert: PATH: NAME.jpg already there", "keep: PATH: REASON"; on
  /// standard output, or on standard error where that holds a diff.
  void ImageDone(std::string_view path, const Conversion& conversion);
  /// A file that a run created removed by its undo (or in a dry run, to
  /// be): counted, and where the user asked, "remove: PATH".
  void Removed(std::string_view path);
  /// Whether the listing can no longer be written (its reader has gone):
  /// then nothing more is worth doing.
  bool Lost();

 private:
  void Print(std::FILE* stream, const std::string& line);
  std::string LeftAlone() const;
  std::string Skips() const;
  std::string Images() const;

  bool listing_;
  bool dry_run_;
  bool files_listed_ = true;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> references_ = 0;
  std::atomic<std::uint64_t> files_ = 0;
  std::atomic<std::uint64_t> left_ = 0;
  std::array<std::atomic<std::uint64_t>, kSkipReasons> skipped_{};
  std::atomic<std::uint64_t> converted_ = 0;
  std::atomic<std::uint64_t> kept_ = 0;
  std::atomic<std::uint64_t> removed_ = 0;
  std::atomic<bool> converting_ = false;  // whether any image was decided on
  int out_error_ = 0;  // the first failure to write standard output
};

/// The path with C-style escapes for what would break a line or a column:
/// \n, \t, \\, and other control bytes as \ooo, as `ls -b` writes them.
std::string EscapedPath(std::string_view path);

}  // namespace png2jpg
