#include "os/standard_streams.h"

namespace png2jpg {

// A file opened gets a handle of its own, never the standard handle that
// the launch left unset: there is nothing to do.
void OpenStandardStreams() noexcept {}

}  // namespace png2jpg
