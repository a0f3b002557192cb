#pragma once

#include <cstdint>
#include <span>

#include "os/file.h"

namespace png2jpg {

/// How a file turned out not to be what its length or the first pass said:
/// what it holds now is not known, so nothing more may be written.
enum class Mismatch { kEndedEarly = 1, kLonger, kLength, kContent };

/// Throws the failure of `call` on the file that it was found so.
[[noreturn]] void ThrowMismatch(const File& file, const char* call,
                                Mismatch how);

/// Fails, kLength, unless the file is `length` bytes long now.
void CheckLength(File& file, std::uint64_t length);

/// Reads `into` whole from `offset` on; a file that ends before is
/// kEndedEarly: it shrank since its length was taken.
void ReadExactly(File& file, std::uint64_t offset, std::span<char> into);

}  // namespace png2jpg
