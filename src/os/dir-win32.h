#pragma once

#include <cstdint>
#include <string_view>

#include "os/dir.h"

namespace png2jpg {

/// What a file or folder with these attributes is, and for a reparse point
/// with this tag (FILE_ATTRIBUTE_TAG_INFO, or a find's dwReserved0). A
/// reparse point that stands for another name (a junction, a symbolic
/// link: IsReparseTagNameSurrogate) is kOther, never followed, as are the
/// sockets, FIFOs and devices that WSL keeps as reparse points; any other
/// (a deduplicated file, a cloud file's placeholder) is what it holds, a
/// file or a folder to the user.
EntryKind KindOf(std::uint32_t attributes, std::uint32_t reparse_tag);

/// The entry that a find gives by this name, attributes and reparse tag.
/// Hidden as Explorer hides it: a name that begins with "." or the hidden
/// attribute; the system attribute alone is shown. A name without a UTF-8
/// form keeps its WTF-8 form (Wtf8FromUtf16), which every call refuses, so
/// that it fails alone.
Entry FoundEntry(std::wstring_view name, std::uint32_t attributes,
                 std::uint32_t reparse_tag);

}  // namespace png2jpg
