#include <windows.h>

#include <algorithm>

#include "os/error.h"
#include "os/most_per_call.h"
#include "os/stream.h"

namespace png2jpg {
namespace {

class HandleStream final : public Stream {
 public:
  HandleStream(DWORD which, const char* name)
      : handle_(GetStdHandle(which)), name_(name) {}

  std::size_t Read(char* data, std::size_t size) override {
    DWORD got = 0;
    if (!ReadFile(handle_, data,
                  static_cast<DWORD>(std::min(size, kMostPerCall)), &got,
                  nullptr)) {
      // The writer of a pipe has closed it: the end.
      if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
      ThrowLastError("ReadFile", name_);
    }
    return got;
  }

  void Write(const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD put = 0;
      if (!WriteFile(handle_, data,
                     static_cast<DWORD>(std::min(size, kMostPerCall)), &put,
                     nullptr)) {
        if (GetLastError() == ERROR_NO_DATA) {
          ThrowFailure(std::make_error_code(std::errc::broken_pipe),
                       "WriteFile", name_);
        }
        ThrowLastError("WriteFile", name_);
      }
      // A write that moves nothing would be tried for ever.
      if (put == 0) {
        ThrowFailure({ERROR_WRITE_FAULT, std::system_category()}, "WriteFile",
                     name_);
      }
      data += put;
      size -= put;
    }
  }

 private:
  HANDLE handle_;
  const char* name_;
};

}  // namespace

std::unique_ptr<Stream> StandardInput() {
  return std::make_unique<HandleStream>(STD_INPUT_HANDLE, "<stdin>");
}

// A write to a pipe whose reader has gone fails already (ERROR_NO_DATA).
void FailWritesToGonePipes() {}

std::unique_ptr<Stream> StandardOutput() {
  return std::make_unique<HandleStream>(STD_OUTPUT_HANDLE, "<stdout>");
}

}  // namespace png2jpg
