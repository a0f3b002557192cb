#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace png2jpg {

// Every failure of this program is a std::system_error whose text reads
// "call(path): reason", where call is the step that failed and path what it
// worked on (empty where there is none).

/// The failure that the calls below throw: a std::system_error as above
/// that also keeps its call and path apart, for a message that names the
/// step that failed.
class Failure : public std::system_error {
 public:
  Failure(std::error_code error, std::string_view call, std::string_view path);

  const std::string& call() const noexcept { return where_->call; }
  const std::string& path() const noexcept { return where_->path; }

 private:
  struct Where {
    std::string call;
    std::string path;
  };
  // Shared, so that copying the failure, as throwing may, cannot fail.
  std::shared_ptr<const Where> where_;
};

/// Throws the failure of `call` on `path` with the given error.
[[noreturn]] void ThrowFailure(std::error_code error, std::string_view call,
                               std::string_view path);

/// Throws the failure of `call` on `path` with the error that the system's
/// last failed call left: errno, or GetLastError on Windows.
[[noreturn]] void ThrowLastError(std::string_view call, std::string_view path);

/// Throws the failure of `call` on `path` that another file has taken the
/// place of the one that was read ("replaced since it was read").
[[noreturn]] void ThrowReplaced(std::string_view call, std::string_view path);

}  // namespace png2jpg
