#include "os/file-win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "os/error.h"
#include "os/file.h"
#include "os/long_path-win32.h"
#include "os/most_per_call.h"
#include "os/utf16-win32.h"

namespace png2jpg {
namespace {

[[noreturn]] void ThrowWin32(const char* call, const std::string& path,
                             DWORD error) {
  ThrowFailure({static_cast<int>(error), std::system_category()}, call, path);
}

// On a handle opened for synchronous access, the offset in an OVERLAPPED
// says where a ReadFile or WriteFile starts, and the call still waits.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

DWORD Part(std::size_t size) {
  return static_cast<DWORD>(std::min(size, kMostPerCall));
}

// A FILETIME counts 100 ns from 1601-01-01; this many of them to 1970.
constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;

class Win32File final : public File {
 public:
  Win32File(HANDLE handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;
  // A file still open here was left by a failure, which is already on its
  // way to the box; an error from this close would add nothing to it.
  ~Win32File() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  const std::string& path() const override { return path_; }

  ObjectId Id() override { return IdOfHandle(handle_, path_); }

  std::uint64_t Links() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_, &info)) {
      ThrowLastError("GetFileInformationByHandle", path_);
    }
    return info.nNumberOfLinks;
  }

  std::uint64_t Length() override {
    // Pipes and devices have no length that tells how much they hold.
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
      ThrowWin32("GetFileType", path_, ERROR_INVALID_FUNCTION);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) ThrowLastError("GetFileSizeEx", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::size_t ReadAt(std::uint64_t offset, char* data,
                     std::size_t size) override {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (!ReadFile(handle_, data, Part(size), &got, &at)) {
      // With an offset, the end of the file is an error, not 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      ThrowLastError("ReadFile", path_);
    }
    return got;
  }

  std::size_t WriteAt(std::uint64_t offset, const char* data,
                      std::size_t size) override {
    OVERLAPPED at = At(offset);
    DWORD put = 0;
    if (!WriteFile(handle_, data, Part(size), &put, &at)) {
      ThrowLastError("WriteFile", path_);
    }
    if (put == 0) ThrowWin32("WriteFile", path_, ERROR_WRITE_FAULT);
    return put;
  }

  // Windows has no per-process file-size limit.
  void CheckWritableUpTo(std::uint64_t /*end*/) override {}

  // The size that the straddle rule of the rewrite needs: every cut of a
  // long write falls on a 4 KiB edge, whatever the cluster size.
  std::uint64_t BlockSize() override { return 4096; }

  // The open already denies write sharing: nobody else writes the file
  // while this handle lives.
  bool TryHoldExclusive() override { return true; }
  bool HoldsExclusive() override { return true; }
  void ReleaseExclusive() override {}
  void CheckHoldKept() override {}

  // FlushFileBuffers writes and waits at once: there is nothing to begin
  // before it.
  void StartSync() override {}

  void Sync() override {
    if (!FlushFileBuffers(handle_)) ThrowLastError("FlushFileBuffers", path_);
  }

  void MarkModified() override {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    if (!SetFileTime(handle_, nullptr, nullptr, &now)) {
      ThrowLastError("SetFileTime", path_);
    }
  }

  std::int64_t ModifiedTime() override {
    FILETIME modified{};
    if (!GetFileTime(handle_, nullptr, nullptr, &modified)) {
      ThrowLastError("GetFileTime", path_);
    }
    const std::int64_t ticks = static_cast<std::int64_t>(
        std::uint64_t{modified.dwHighDateTime} << 32 | modified.dwLowDateTime);
    return (ticks - kTicksTo1970) * 100;
  }

  void SetModifiedTime(std::int64_t nanoseconds) override {
    const auto ticks =
        static_cast<std::uint64_t>(nanoseconds / 100 + kTicksTo1970);
    FILETIME modified{};
    modified.dwLowDateTime = static_cast<DWORD>(ticks);
    modified.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (!SetFileTime(handle_, nullptr, nullptr, &modified)) {
      ThrowLastError("SetFileTime", path_);
    }
  }

  void Close() override {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) ThrowLastError("CloseHandle", path_);
  }

 private:
  HANDLE handle_;
  std::string path_;
};

}  // namespace

ObjectId IdOfHandle(void* handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    ThrowLastError("GetFileInformationByHandle", path);
  }
  return {info.dwVolumeSerialNumber,
          std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

std::unique_ptr<File> OpenForReading(const std::string& path) {
  // Others may go on reading and writing it meanwhile.
  const HANDLE handle =
      CreateFileW(PathToOpen(Utf16FromUtf8(path)).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  return std::make_unique<Win32File>(handle, path);
}

std::unique_ptr<File> AdoptFile(void* handle, std::string path) {
  return std::make_unique<Win32File>(handle, std::move(path));
}

void CheckNotReadOnly(const std::wstring& wide, const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ThrowLastError("GetFileAttributesW", path);
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ThrowWin32("GetFileAttributesW", path, ERROR_ACCESS_DENIED);
  }
}

void CheckMayWrite(const std::string& path) {
  CheckNotReadOnly(PathToOpen(Utf16FromUtf8(path)), path);
}

std::unique_ptr<File> OpenOrCreate(const std::string& path) {
  const HANDLE handle = CreateFileW(
      PathToOpen(Utf16FromUtf8(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  return std::make_unique<Win32File>(handle, path);
}

std::unique_ptr<File> OpenForUpdate(const std::string& path) {
  // OPEN_EXISTING: a missing file is an error, never created or truncated.
  // FILE_SHARE_READ: others may go on reading the file while it is
  // rewritten, but nobody may write, rename or delete it meanwhile, and an
  // open of it for writing elsewhere makes this open fail.
  const HANDLE handle = CreateFileW(
      PathToOpen(Utf16FromUtf8(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("CreateFileW", path);
  return std::make_unique<Win32File>(handle, path);
}

}  // namespace png2jpg
