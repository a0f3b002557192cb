#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "walk/glob.h"

namespace png2jpg {

/// What the rules say of one path.
enum class Verdict {
  kNone,     // no rule matches it
  kExclude,  // left out
  kInclude,  // taken: in ignore files, by a rule beginning with '!'
};

/// The rules of one ignore file (.gitignore, .ignore, .git/info/exclude, the
/// global excludes file), read once and then asked about many paths, in
/// git's syntax:
///
/// - a line is a pattern (walk/glob.h); blank lines and lines beginning with
///   '#' say nothing; trailing spaces are dropped unless escaped (`\ `), as
///   is a CR before the line's end, and a UTF-8 byte order mark at the start;
/// - a leading `!` makes the line take back what an earlier line left out;
///   `\!` and `\#` begin a pattern with those bytes;
/// - a trailing '/' makes the line match folders only;
/// - a pattern with no other '/' matches a name at any depth; one with a
///   '/' at its start or in its middle matches the path from the ignore
///   file's folder (a leading '/' is dropped);
/// - of the lines that match, the last one decides.
///
/// Names compare exactly, case included, as git does by default
/// (core.ignoreCase off). This answers for one path only. A folder that is left
/// out is never entered, so nothing below it is taken, whatever a `!` line says
/// of it: stopping there is the walk's part.
class IgnoreRules {
 public:
  /// The rules of a whole file's text.
  static IgnoreRules Parse(std::string_view text);

  /// Adds one line, without its line break, ranking above every line before.
  void AddLine(std::string_view line);

  bool empty() const { return rules_.empty(); }

  /// Whether any rule leaves something out (rather than takes it back).
  bool excludes_any() const { return excludes_any_; }

  /// The verdict of the last rule that matches `path`: its names from the
  /// ignore file's folder, separated by '/', without a '/' at either end;
  /// `is_folder` says whether it names a folder.
  Verdict Match(std::string_view path, bool is_folder) const {
    return Match(path, path.substr(path.rfind('/') + 1), is_folder);
  }

  /// The same, with path's last name already at hand.
  Verdict Match(std::string_view path, std::string_view name,
                bool is_folder) const;

 private:
  struct Rule {
    Glob glob;
    bool take = false;          // a '!' line
    bool folders_only = false;  // a trailing '/'
    bool whole_path = false;    // a '/' at the start or in the middle
  };
  std::vector<Rule> rules_;
  bool excludes_any_ = false;
};

/// The ignore files that apply in the folder a walk is in: the ones of each
/// folder from the top of the tree down to it, and below them all those
/// that apply to the whole tree (in a git work tree, the global excludes
/// file and .git/info/exclude). The nearest folder's rules decide: a rule
/// that matches in a deeper folder's file wins over any in a higher one,
/// and within one folder the file added last (.ignore, added after
/// .gitignore) wins over the ones before. For a walk on one thread: the
/// walk calls Enter and Leave as it goes down and back up, and asks about
/// each entry of the folder it is in, with no allocation per question once
/// the deepest path has been seen. A walk of a folder below the top of the
/// tree first enters each folder from the top down to it, adding the
/// files of each, so that theirs apply too.
class IgnoreStack {
 public:
  /// Rules matched against the path from the top of the tree, ranking below
  /// every folder's files and above the ones added before: the global
  /// excludes file first, then .git/info/exclude.
  void AddForTree(IgnoreRules rules);

  /// The rules of an ignore file of the folder the walk is in, for it and
  /// everything below it, ranking above those added before.
  void AddForFolder(IgnoreRules rules);

  /// Goes down into the folder `name` of the one the walk is in.
  void Enter(std::string_view name);

  /// Goes back up to the folder the last Enter came from, dropping the
  /// rules added for the folder left.
  void Leave();

  /// Whether the entry `name` of the folder the walk is in is left out.
  bool Excluded(std::string_view name, bool is_folder);

 private:
  struct Layer {
    IgnoreRules rules;
    std::size_t from;  // where paths from the file's folder begin in path_
  };
  struct Level {
    std::size_t path_size;
    std::size_t layers;
  };
  std::vector<IgnoreRules> tree_;
  std::vector<Layer> layers_;
  std::vector<Level> levels_;  // one per Enter
  std::string path_;           // from the top to the folder, with a '/' after
};

/// The globs given on the command line (`-g`), in the syntax of ignore files
/// and matched against the path below the folder walked: a path is taken if
/// it matches one of the plain globs, and left out if it matches a glob
/// beginning with '!'; of the globs that match, the last one decides.
class GlobSet {
 public:
  /// Adds one glob, ranking above those before.
  void Add(std::string_view glob);

  bool empty() const { return globs_.empty(); }

  /// kInclude for a path that a plain glob takes; kExclude for one that a
  /// '!' glob leaves out, and for a file that no glob matches while plain
  /// globs were given; otherwise kNone (a folder is never left out for
  /// matching no plain glob, so that the files below it are reached).
  Verdict Decide(std::string_view path, bool is_folder) const;

 private:
  IgnoreRules globs_;  // each read the other way round: a plain glob takes
};

}  // namespace png2jpg
