#pragma once

#include <string>

#include "rewrite/file.h"

namespace png2jpg {

/// Rewrites the open file in place so that every ".png" in it reads ".jpg":
/// reads it whole, replaces, writes the whole content back from the first
/// byte and closes it. The length never changes. Throws on any failure; a
/// failure before the write leaves the content as it was.
void RewriteOpenFile(File& file, const std::string& path);

/// Opens the file at path with OpenForUpdate and rewrites it as above.
void RewriteFile(const std::string& path);

}  // namespace png2jpg
