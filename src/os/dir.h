#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace png2jpg {

/// What an entry of a folder is, told apart without opening it. Symbolic
/// links and, on Windows, junctions and the other reparse points that stand
/// for another name are kLink: never followed. FIFOs, sockets and devices
/// are kOther. Other reparse points (a deduplicated file, a cloud file's
/// placeholder) are the file or folder they hold.
enum class EntryKind { kFile, kFolder, kLink, kOther };

struct Entry {
  // UTF-8 on Windows (WTF-8 for a name that has no UTF-8 form, which then
  // fails alone); the bytes the system gave elsewhere.
  std::string name;
  EntryKind kind;
  bool hidden;  // by its name's leading ".", or on Windows by its attribute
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

  /// Its entries but "." and "..", in byte order of their names. One that
  /// is gone before its kind is told (where the system lists no kinds and
  /// each entry is asked) is left out, as a listing a moment later would.
  virtual std::vector<Entry> Entries() = 0;

  /// The subfolder `name`; fails if it is no longer a folder. Its path
  /// begins with this folder's path, so that the path of any folder above
  /// an open one is the start of that one's.
  virtual std::unique_ptr<Folder> OpenFolder(const std::string& name) = 0;

  /// What the entry `name` is, without following it (a symbolic link is
  /// kLink); nothing where there is no such entry.
  virtual std::optional<EntryKind> KindOfEntry(const std::string& name) = 0;

  /// The regular file `name`, for reading only, its access time left alone
  /// where the system allows (the owner may ask for that), and without
  /// following a symbolic link put in its place.
  virtual std::unique_ptr<File> OpenForReading(const std::string& name) = 0;

  /// As OpenForReading, but nothing where another open holds the file for
  /// now (on Linux, a lease: the open would wait for it, and has already
  /// asked its holder to give it up).
  virtual std::unique_ptr<File> TryOpenForReading(const std::string& name) {
    return OpenForReading(name);
  }

  /// Which file the entry `name` is, asked without opening it (an open
  /// would break a lease held on it), not following a symbolic link;
  /// nothing where there is no such entry, or where it cannot be told
  /// without an open.
  virtual std::optional<ObjectId> IdOfEntry(const std::string& /*name*/) {
    return std::nullopt;
  }

  /// How far a path asked about (HoldsRegularFile) may lead.
  enum class Reach {
    kAnywhere,  // as the system resolves it: "." and ".." as usual, and
                // symbolic links followed wherever they lead
    kWithin,    // never out of this folder: a symbolic link is followed
                // only as far as it stays within it, never to an absolute
                // path; ".." never climbs above it
  };

  /// Whether `relative` (a path from this folder, '/' between its names)
  /// names a regular file, found as `reach` says. Never fails: what cannot
  /// be seen is not there. Each answer is kept: the same question always
  /// gets the same answer from this folder, asked of the system once (on
  /// Linux, once for each folder asked about). Safe to ask from several
  /// threads. On Windows, each name is taken literally: one that a plain
  /// path would read as another (a backslash in it, a trailing dot or
  /// blank, a device's name) names no file.
  virtual bool HoldsRegularFile(const std::string& relative, Reach reach) = 0;

  /// Fails where this process may not write the file `name` (a mode that
  /// forbids it, a read-only mount, an immutable file), as opening it for
  /// writing would, without opening it: nothing that watches the file, or
  /// holds a lease on it, is told of anything.
  virtual void CheckMayWrite(const std::string& name) = 0;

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

  /// A new regular file `name`, made by this call and open for reading and
  /// writing, with the permissions of any new file (read and write for
  /// all, less the umask); fails where the name is taken (EEXIST).
  virtual std::unique_ptr<File> CreateNewFile(const std::string& name);

  /// Gives the file `from` the name `to` instead, never in place of
  /// another: false, with `from` left as it was, where `to` is taken.
  virtual bool RenameNoReplace(const std::string& from, const std::string& to);

  /// Removes the file `name`.
  virtual void RemoveFile(const std::string& name);
};

/// The characters that separate the names of a path: '/', and on Windows
/// '\\' too. Elsewhere a backslash is a character of a name.
std::string_view PathSeparators();

/// Opens the folder at path, following a symbolic link (or on Windows a
/// junction) there: the user named it.
std::unique_ptr<Folder> OpenFolder(const std::string& path);

/// The folder that holds the file at path (".", where path names no
/// folder).
std::unique_ptr<Folder> OpenParentFolder(const std::string& path);

/// Makes the name of the file at path, created just now, durable: on POSIX
/// its folder is synced, as a new name is kept only once its folder is; on
/// Windows the file system keeps it with the file, and nothing is done.
void SyncNameOf(const std::string& path);

/// Whether path names a folder (following a symbolic link); anything else
/// is for the rewrite of a file to deal with.
bool IsFolder(const std::string& path);

/// Whether path names a regular file (following a symbolic link). Never
/// fails: what cannot be seen is not there.
bool IsRegularFile(const std::string& path);

/// The absolute path of the file or folder at path: with its symbolic
/// links resolved on POSIX (realpath), the full path on Windows ('\\'
/// between its names there). Throws where it cannot be told.
std::string AbsolutePath(const std::string& path);

/// The absolute path of the entry `name`, no symbolic link, of the folder
/// whose absolute path is `folder`: the two joined, where the system takes
/// a path that long; nothing where it does not (on POSIX, PATH_MAX bytes or
/// more), for AbsolutePath to tell why.
std::optional<std::string> AbsolutePathIn(const std::string& folder,
                                          const std::string& name);

}  // namespace png2jpg
