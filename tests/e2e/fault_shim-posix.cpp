// A preloaded library that injects faults into the system calls that the
// program makes on one file, for the end-to-end fault table. Settings, from
// the environment:
//   PNG2JPG_FAULT_PATH  the target file, exactly as the program opens it
//   PNG2JPG_FAULT_CALL  open, fstat, read, lseek, write, close or mmap (the
//                       first anonymous mapping after the target was opened:
//                       the content buffer)
//   PNG2JPG_FAULT_MODE  eio:     the call fails with EIO (mmap: ENOMEM)
//                       eintr:   the first such call fails with EINTR
//                       partial: every read or write moves at most half of
//                                what was asked, and at least one byte
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int target_fd = -1;
bool interrupted = false;

std::string_view Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool Armed(std::string_view call) {
  return Setting("PNG2JPG_FAULT_CALL") == call;
}

// The error that this call on the target fails with, or 0 to let it run.
int Fault(std::string_view call) {
  if (!Armed(call)) return 0;
  const std::string_view mode = Setting("PNG2JPG_FAULT_MODE");
  if (mode == "eio") return EIO;
  if (mode == "eintr" && !interrupted) {
    interrupted = true;
    return EINTR;
  }
  return 0;
}

std::size_t Shorten(std::string_view call, std::size_t size) {
  if (Armed(call) && Setting("PNG2JPG_FAULT_MODE") == "partial" && size > 1) {
    return size / 2;
  }
  return size;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  const bool target = Setting("PNG2JPG_FAULT_PATH") == path;
  if (target) {
    if (const int error = Fault("open")) {
      errno = error;
      return -1;
    }
  }
  const int fd = real(path, flags, mode);
  if (target && fd >= 0) target_fd = fd;
  return fd;
}

int fstat(int fd, struct stat* status) {
  static auto real = Next<int (*)(int, struct stat*)>("fstat");
  if (fd == target_fd) {
    if (const int error = Fault("fstat")) {
      errno = error;
      return -1;
    }
  }
  return real(fd, status);
}

ssize_t read(int fd, void* data, size_t size) {
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  if (fd == target_fd) {
    if (const int error = Fault("read")) {
      errno = error;
      return -1;
    }
    size = Shorten("read", size);
  }
  return real(fd, data, size);
}

off_t lseek(int fd, off_t offset, int whence) {
  static auto real = Next<off_t (*)(int, off_t, int)>("lseek");
  if (fd == target_fd) {
    if (const int error = Fault("lseek")) {
      errno = error;
      return -1;
    }
  }
  return real(fd, offset, whence);
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == target_fd) {
    if (const int error = Fault("write")) {
      errno = error;
      return -1;
    }
    size = Shorten("write", size);
  }
  return real(fd, data, size);
}

// As on Linux, the descriptor is released even when close reports an error.
int close(int fd) {
  static auto real = Next<int (*)(int)>("close");
  if (fd != target_fd) return real(fd);
  target_fd = -1;
  const int result = real(fd);
  if (const int error = Fault("close")) {
    errno = error;
    return -1;
  }
  return result;
}

void* mmap(void* address, size_t size, int protection, int flags, int fd,
           off_t offset) {
  static auto real =
      Next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (target_fd >= 0 && (flags & MAP_ANONYMOUS) != 0 && Fault("mmap") != 0) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(address, size, protection, flags, fd, offset);
}

}  // extern "C"
