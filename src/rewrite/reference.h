#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace png2jpg {

// What an occurrence of ".png" in a page says about the file it names, as
// far as the bytes around it tell: no file system is asked here.

/// The most bytes before ".png" that a name may have.
inline constexpr std::size_t kLongestName = std::size_t{4} << 10;

struct Reference {
  enum class Kind {
    kNone,         // no reference: an empty name, or more word after .png
    kRelative,     // from the referring file's folder (then from the root)
    kRooted,       // from the root of the site
    kOtherServer,  // a scheme ("https:", any "word:" before "//") or "//"
    kTemplate,     // "${", "{{", "<%" or "<?" in it: not a name yet
  };
  Kind kind = Kind::kNone;
  /// The name without ".png", decoded ("\/" is "/", "%20" is a blank); for
  /// kRooted, without its leading "/" (or the base URL); for kTemplate, the
  /// template's text as it stands.
  std::string name;
  bool operator==(const Reference&) const = default;
};

/// The reference that the occurrence of ".png" between `before` and `after`
/// ends. `before` holds the bytes before its '.', at most kLongestName + 1
/// of them (fewer only where the file starts: then `at_start`); `after`
/// those after its 'g', at least one unless the file ends there.
/// `base_url`, where not empty, is this site's own address: a name that
/// starts with it (or, written without the scheme, with its "//" on) is
/// rooted.
Reference ReferenceAt(std::string_view before, std::string_view after,
                      bool at_start, std::string_view base_url = {});

}  // namespace png2jpg
