#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/file.h"

namespace png2jpg {

/// What an entry of a folder is, told apart without opening it. Symbolic
/// links and, on Windows, every reparse point (junctions included) are
/// kOther: never followed.
enum class EntryKind { kFile, kFolder, kOther };

struct Entry {
  std::string name;  // UTF-8 on Windows; the bytes the system gave elsewhere
  EntryKind kind;
  bool hidden;  // by its name's leading ".", or on Windows by its attributes
};

/// One open folder. Its entries and subfolders are reached from it, not by
/// ever longer paths, so that a tree of any depth can be walked. Every call
/// either does what it says or throws std::system_error whose text reads
/// "call(path): reason".
class Folder {
 public:
  virtual ~Folder() = default;

  /// The path it was reached by, for messages only (UTF-8 on Windows).
  virtual const std::string& path() const = 0;

  /// The path of its entry `name`, for messages only.
  virtual std::string PathOf(const std::string& name) const = 0;

  /// Which folder it is, so that one reached again (through a bind mount)
  /// is not entered twice.
  virtual ObjectId Id() = 0;

  /// Its entries but "." and "..", in byte order of their names.
  virtual std::vector<Entry> Entries() = 0;

  /// The subfolder `name`; fails if it is no longer a folder. Its path
  /// begins with this folder's path, so that the path of any folder above
  /// an open one is the start of that one's.
  virtual std::unique_ptr<Folder> OpenFolder(const std::string& name) = 0;

  /// The regular file `name`, for reading only, its access time left alone
  /// where the system allows (the owner may ask for that), and without
  /// following a symbolic link put in its place.
  virtual std::unique_ptr<File> OpenForReading(const std::string& name) = 0;

  /// Whether `relative` (a path from this folder, '/' between its names,
  /// "." and ".." as usual) names a regular file, following symbolic links.
  /// Never fails: what cannot be seen is not there. Each answer is kept: the
  /// same question always gets the same answer from this folder, asked of
  /// the system once (on Linux, once for each folder asked about). Safe to
  /// ask from several threads.
  virtual bool HoldsRegularFile(const std::string& relative) = 0;

  /// The file `name` again, now for reading and writing; fails unless it is
  /// still the file `expected` (see File::Id), so that nothing is ever
  /// written to a file that took its place.
  virtual std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                                const ObjectId& expected) = 0;

  /// The folder that holds this one (reached through ".."), `path` its path;
  /// fails unless it is still the folder `expected` (see Id), so that a walk
  /// that closed it on the way down gets back to it and to no other, even
  /// where this one was moved meanwhile.
  virtual std::unique_ptr<Folder> OpenParent(const std::string& path,
                                             const ObjectId& expected) = 0;

  /// The subfolder `name` again; fails unless it is still the folder
  /// `expected`, as OpenParent.
  virtual std::unique_ptr<Folder> ReopenFolder(const std::string& name,
                                               const ObjectId& expected) = 0;
};

/// Opens the folder at path, following a symbolic link there: the user
/// named it.
std::unique_ptr<Folder> OpenFolder(const std::string& path);

/// The folder that holds the file at path (".", where path names no
/// folder).
std::unique_ptr<Folder> OpenParentFolder(const std::string& path);

/// Whether path names a folder (following a symbolic link); anything else
/// is for the rewrite of a file to deal with.
bool IsFolder(const std::string& path);

}  // namespace png2jpg
