/*
 * Throws errno as a Failure; errno is read before anything else.
 */
#include <cerrno>

#include "os/error.h"

namespace png2jpg {

void ThrowLastError(std::string_view call, std::string_view path) {
  ThrowFailure({errno, std::generic_category()}, call, path);
}

}  // namespace png2jpg
