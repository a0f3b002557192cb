#include "os/dir.h"

#include <system_error>

#include "os/error.h"

namespace png2jpg {

// What a folder that cannot make new files answers (a platform without
// them yet, a test's stand-in).

std::unique_ptr<File> Folder::CreateNewFile(const std::string& name) {
  ThrowFailure(std::make_error_code(std::errc::function_not_supported),
               "create", PathOf(name));
}

bool Folder::RenameNoReplace(const std::string& from,
                             const std::string& /*to*/) {
  ThrowFailure(std::make_error_code(std::errc::function_not_supported),
               "rename", PathOf(from));
}

void Folder::RemoveFile(const std::string& name) {
  ThrowFailure(std::make_error_code(std::errc::function_not_supported),
               "remove", PathOf(name));
}

}  // namespace png2jpg
