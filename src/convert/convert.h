#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/dir.h"

namespace png2jpg {

/// What a conversion asks for (--convert, --quality, --max-pixels).
struct ConvertRules {
  /// Write nothing: decide, and encode only to learn the JPEG's size.
  bool dry_run = false;
  int quality = 85;                        // the JPEG's, 1 to 100
  std::uint64_t max_pixels = 100'000'000;  // more are never decoded
  /// Told of each JPEG written and synced, just before it gets its name
  /// `name` in `folder` (the undo journal records it), or empty. Called
  /// from several threads.
  std::function<void(File& written, Folder& folder, const std::string& name)>
      before_placing;
};

/// What became of one PNG image.
enum class Decision {
  kConverted,  // NAME.jpg was written beside it (in a dry run, would be)
  kExisting,   // NAME.jpg was there already: it counts as the conversion
  kKept,       // it stays a PNG, for `why`
};

/// Why an image stays a PNG.
enum class KeepWhy {
  kNotPng,        // named *.png, but its content is no PNG
  kTransparency,  // a pixel not fully opaque
  kAnimated,      // acTL
  kNotSmaller,    // the JPEG would not be at least 10 % smaller
  kTooLarge,      // more pixels than ConvertRules::max_pixels
};

/// The text of each reason, for the listing ("transparency").
std::string_view KeepText(KeepWhy why);

struct Conversion {
  Decision decision = Decision::kKept;
  KeepWhy why = KeepWhy::kNotPng;  // where kept
  std::uint64_t png_size = 0;
  std::uint64_t jpg_size = 0;  // where converted, or kept as not smaller
  std::string jpg_name;
};

/// Whether `name` is a PNG image's by its name: it ends with ".png" in any
/// case, after at least one other character.
bool HasPngName(std::string_view name);

/// The name of the JPEG of the PNG `png_name`: its ".png" made ".jpg",
/// each letter in the case it had (".PNG" becomes ".JPG").
std::string JpegNameOf(std::string_view png_name);

/// Converts the PNG image `name` of `folder` to NAME.jpg beside it, unless
/// it is better kept (KeepWhy) or NAME.jpg exists. The pixel limit is
/// decided from the header alone, before anything is decoded. The JPEG is
/// written to a hidden temporary name in the same folder
/// (".NAME.jpg.tmpXXXXXX"), synced, and renamed to NAME.jpg only where
/// that name is still free, never in place of another file; where it is
/// not at least 10 % smaller than the PNG, or the image proves unfit or
/// fails on the way, the temporary file is removed. The PNG itself is left
/// as it was. Throws where the PNG cannot be read, is damaged or cut short,
/// or the JPEG cannot be written.
Conversion ConvertImage(Folder& folder, const std::string& name,
                        const ConvertRules& rules);

}  // namespace png2jpg
