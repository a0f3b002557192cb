#include "rewrite/form.h"

namespace png2jpg {

const Form& FormOf(TextForm form) {
  switch (form) {
    case TextForm::kUtf16Le:
      return kUtf16LeForm;
    case TextForm::kUtf16Be:
      return kUtf16BeForm;
    case TextForm::kBytes:
      break;
  }
  return kBytesForm;
}

TextForm FormOfStart(std::span<const char> start) {
  if (start.size() >= 2) {
    const std::string_view mark(start.data(), 2);
    if (mark == std::string_view("\xff\xfe", 2)) return TextForm::kUtf16Le;
    if (mark == std::string_view("\xfe\xff", 2)) return TextForm::kUtf16Be;
  }
  return TextForm::kBytes;
}

}  // namespace png2jpg
