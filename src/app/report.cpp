#include "app/report.h"

namespace png2jpg {

const std::string_view kCaption = "Even 100 lines of codes can bug";
// PNG2JPG_REFS_CONTACT is the maintainer's address, a setting of the build.
const std::string_view kPrompt =
    "Parameter or disk error! Report to " PNG2JPG_REFS_CONTACT ".";

}  // namespace png2jpg
