/*
 * Builds and throws the failures: ThrowReplaced supplies its own category and goes through
 * ThrowFailure, which constructs the Failure.
 */
#include "os/error.h"

#include <string>

namespace png2jpg {

namespace {

// "open" and "a.png" give "open(a.png)"; std::system_error appends the colon and reason.
std::string Text(std::string_view call, std::string_view path) {
  std::string text(call);
  text += '(';
  text += path;
  text += ')';
  return text;
}

}  // namespace

Failure::Failure(std::error_code error, std::string_view call,
                 std::string_view path)
    : std::system_error(error, Text(call, path)),
      where_(std::make_shared<const Where>(
          Where{std::string(call), std::string(path)})) {}

void ThrowFailure(std::error_code error, std::string_view call,
                  std::string_view path) {
  throw Failure(error, call, path);
}

namespace {

class ReplacedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file replaced"; }
  std::string message(int /*condition*/) const override {
    return "replaced since it was read";
  }
};

}  // namespace

void ThrowReplaced(std::string_view call, std::string_view path) {
  // Static because an error_code keeps only a pointer to its category, and the thrown one outlives
  // this call.
  static const ReplacedCategory category;
  // The 1 only has to be nonzero, as 0 means no error.
  ThrowFailure({1, category}, call, path);
}

}  // namespace png2jpg
