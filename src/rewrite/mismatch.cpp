/*
 * Turns a file that is not as expected into a thrown failure with a category of its own, so it can
 * be told from a system error. CheckLength and ReadExactly both report through ThrowMismatch.
 */
#include "rewrite/mismatch.h"

#include <string>
#include <system_error>

#include "os/error.h"

namespace png2jpg {
namespace {

class MismatchCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file changed"; }
  std::string message(int condition) const override {
    switch (static_cast<Mismatch>(condition)) {
      case Mismatch::kEndedEarly:
        return "file ended early";
      case Mismatch::kLonger:
        return "more content than the file's length";
      case Mismatch::kLength:
        return "length changed";
      case Mismatch::kContent:
        return "changed since it was read";
    }
    return "changed";
  }
};

}  // namespace

void ThrowMismatch(const File& file, const char* call, Mismatch how) {
  // Static, since the error code thrown refers to it by address.
  static const MismatchCategory category;
  ThrowFailure({static_cast<int>(how), category}, call, file.path());
}

void CheckLength(File& file, std::uint64_t length) {
  if (file.Length() != length) ThrowMismatch(file, "fstat", Mismatch::kLength);
}

void ReadExactly(File& file, std::uint64_t offset, std::span<char> into) {
  // A short count means the file ended inside the range asked for.
  if (ReadFull(file, offset, into.data(), into.size()) < into.size()) {
    ThrowMismatch(file, "read", Mismatch::kEndedEarly);
  }
}

}  // namespace png2jpg
