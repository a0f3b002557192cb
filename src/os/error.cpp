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

}  // namespace png2jpg
