#include "app/report.h"

namespace png2jpg {

const char kCaption[] = "Even 100 lines of codes can bug";
// PNG2JPG_REFS_CONTACT is the maintainer's address, a setting of the build.
const char kPrompt[] =
    "Parameter or disk error! Report to " PNG2JPG_REFS_CONTACT ".";

}  // namespace png2jpg
