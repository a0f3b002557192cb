#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/dir.h"
#include "os/file.h"
#include "rewrite/reference.h"

namespace png2jpg {

/// A reference that was left alone, for the listing.
struct Left {
  std::uint64_t line = 0;  // from 1
  std::string name;        // as it names the .png, decoded
  std::string reason;      // "no NAME.jpg", "another server", ...
};

/// The path from the root of `name` (its parts split at any of
/// `separators`, the system's: PathSeparators), as seen from the folder
/// `below` (the root's subfolders down to it), with '/' between its parts:
/// "." is no step, and ".." goes up, but never above the root, as a browser
/// resolves a URL on the site.
std::string WithinRoot(const std::vector<std::string>& below,
                       std::string_view name, std::string_view separators);

/// The folders from the root down to the folder at `folder` (a path that
/// begins with the root's path `root`, then one of `separators`, unless
/// `root` ends with one), or nothing where it does not begin so.
std::optional<std::vector<std::string>> FoldersBelow(
    std::string_view root, std::string_view folder,
    std::string_view separators);

/// Files that a dry run would have made (--convert with -n or --diff), for
/// the choice below to count as existing: by their absolute paths
/// (AbsolutePath of a folder, then the name), with "." and ".." taken as
/// they read. Filled before any choice is made, then only read.
class PlannedFiles {
 public:
  /// The file `name` of the folder whose absolute path is `folder`.
  void Add(std::string_view folder, std::string_view name);
  bool Holds(const std::string& path) const { return paths_.contains(path); }
  bool empty() const { return paths_.empty(); }

 private:
  std::set<std::string> paths_;
};

/// The choice of --only-existing for the occurrences of one file: an
/// occurrence is rewritten only when it ends a reference (ReferenceAt) whose
/// file, with the occurrence's ".png" turned to ".jpg" in its case, exists
/// as a regular file: from the referring file's folder, then from the root;
/// a name that begins with "/" (or the base URL) from the root only. Each
/// folder keeps the answers it gave (Folder::HoldsRegularFile), so that the
/// second pass can never choose differently from the first.
class Chooser {
 public:
  /// `root` may be null: then a rooted name is left, unresolved. Names are
  /// found from the root, never out of it (neither ".." nor a symbolic link
  /// leads above it), where the referring folder is known to be below it;
  /// otherwise from the referring folder as the system resolves them.
  Chooser(Folder& referring, Folder* root, std::string base_url);

  /// Whether the occurrence at `position` of `file` (`length` bytes) is to
  /// be rewritten: if so, what the choice was made on (the reference's kind
  /// and name, and the occurrence's letters), as a digest, so that the
  /// second pass can tell that a name changed since; nothing where it is
  /// left. Reads the bytes around it from the file, never from anywhere
  /// else. Where it ends a reference that is left, and reporting is on, the
  /// reference is kept, with `line`, for Lefts.
  /// `window` is the piece of the file at `window_offset` that the pass
  /// has just read: where it holds all the bytes needed, they are taken
  /// from it rather than read again (with no window, they are read).
  std::optional<std::uint64_t> Choose(File& file, std::uint64_t position,
                                      std::uint64_t length,
                                      std::uint64_t line = 0,
                                      std::span<const char> window = {},
                                      std::uint64_t window_offset = 0);

  /// As Choose, on the bytes around an occurrence given whole: `at` is
  /// where it starts in them, after as many bytes as a name may reach back
  /// (kLongestName and one, or all from the start of the text, then
  /// `at_start`), and they go on to the byte after it, where there is one.
  std::optional<std::uint64_t> ChooseIn(std::string_view bytes, std::size_t at,
                                        bool at_start, std::uint64_t line);

  /// Whether Choose keeps what it leaves (the first pass does where a
  /// listing asks for it; the second never, as it decides the same again).
  void Reporting(bool on) { reporting_ = on; }

  /// Counts the files of `planned` as existing too (a dry run's
  /// conversions). Throws where the absolute path of the referring folder
  /// or the root cannot be told.
  void CountAsExisting(const PlannedFiles& planned);
  bool reporting() const { return reporting_; }

  /// The references left, in order, at most kMostKept of them; and how many
  /// there were in all.
  static constexpr std::size_t kMostKept = 1000;
  const std::vector<Left>& lefts() const { return lefts_; }
  std::uint64_t left_total() const { return left_total_; }

 private:
  // Whether `name`, seen from the root's subfolders `below`, is a regular
  // file found within the root: neither ".." nor a link leads out of it.
  bool FoundFromRoot(const std::vector<std::string>& below,
                     const std::string& name) const;
  void Leave(std::uint64_t line, std::string name, std::string reason);
  // Whether `name`, from the folders `below` of the folder whose absolute
  // path's names are `base`, is a planned file.
  bool Planned(const std::vector<std::string>& base,
               const std::vector<std::string>& below,
               const std::string& name) const;

  Folder& referring_;
  Folder* root_;
  std::optional<std::vector<std::string>> below_root_;
  std::string base_url_;
  bool reporting_ = false;
  std::vector<Left> lefts_;
  std::uint64_t left_total_ = 0;
  const PlannedFiles* planned_ = nullptr;
  std::vector<std::string> referring_names_;  // of its absolute path
  std::vector<std::string> root_names_;
};

}  // namespace png2jpg
