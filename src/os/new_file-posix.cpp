#include "os/new_file-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "os/dir.h"
#include "os/error.h"
#include "os/file-posix.h"

namespace png2jpg {

std::unique_ptr<File> CreateNewFileAt(int folder, const std::string& name,
                                      std::string path) {
  for (;;) {
    const int fd =
        ::openat(folder, name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return AdoptFile(fd, std::move(path));
    if (errno != EINTR) ThrowLastError("openat", path);
  }
}

bool RenameNoReplaceAt(int folder, const std::string& from,
                       const std::string& to, const std::string& path) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // A file system without the flag: a link never takes another's name
  // either.
  if (errno != EINVAL && errno != ENOSYS) ThrowLastError("renameat2", path);
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    ThrowLastError("linkat", path);
  }
  RemoveFileAt(folder, from, path);
  return true;
}

void RemoveFileAt(int folder, const std::string& name,
                  const std::string& path) {
  if (::unlinkat(folder, name.c_str(), 0) != 0)
    ThrowLastError("unlinkat", path);
}

void SyncNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowLastError("open", folder);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // A file system that cannot sync a folder (EINVAL) keeps its names as it
  // keeps them; there is nothing more to ask of it.
  if (synced != 0 && error != EINVAL) {
    ThrowFailure({error, std::generic_category()}, "fsync", folder);
  }
}

}  // namespace png2jpg
