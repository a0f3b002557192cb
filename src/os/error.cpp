#include "os/error.h"

#include <string>

namespace png2jpg {

void ThrowFailure(std::error_code error, std::string_view call,
                  std::string_view path) {
  std::string what(call);
  what += '(';
  what += path;
  what += ')';
  throw std::system_error(error, what);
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
  static const ReplacedCategory category;
  ThrowFailure({1, category}, call, path);
}

}  // namespace png2jpg
