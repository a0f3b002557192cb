// Windows has no codec in this build yet: every conversion fails, named,
// and the run goes on with the rest.
#include "convert/codec.h"
#include "os/error.h"

namespace png2jpg {
namespace {

class ImageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "image"; }
  std::string message(int fault) const override {
    return static_cast<ImageFault>(fault) == ImageFault::kNotBuiltHere
               ? "not built here"
               : "image error";
  }
};

}  // namespace

std::error_code MakeError(ImageFault fault) {
  static const ImageCategory category;
  return {static_cast<int>(fault), category};
}

std::optional<Unfit> PngToJpeg(ImageReader& /*in*/, ImageWriter& /*out*/,
                               const JpegSettings& /*settings*/,
                               const std::string& path) {
  ThrowFailure(MakeError(ImageFault::kNotBuiltHere), "convert", path);
}

}  // namespace png2jpg
