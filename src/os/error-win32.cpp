/*
 * Throws GetLastError's code as a Failure, under system_category, which words Windows error codes.
 */
#include <windows.h>

#include "os/error.h"

namespace png2jpg {

void ThrowLastError(std::string_view call, std::string_view path) {
  ThrowFailure({static_cast<int>(GetLastError()), std::system_category()}, call,
               path);
}

}  // namespace png2jpg
