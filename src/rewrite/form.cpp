/*
 * Tells a file's text form from its first two bytes, and turns that form into the byte patterns
 * that find and flip occurrences, or flip them back.
 */
#include "rewrite/form.h"

namespace png2jpg {

namespace {

// Each text form's entry, in the order of TextForm.
constexpr const Form* kForms[] = {&kBytesForm, &kUtf16LeForm, &kUtf16BeForm};
constexpr const Form* kUndoForms[] = {&kUndoBytesForm, &kUndoUtf16LeForm,
                                      &kUndoUtf16BeForm};
// FormOf and UndoFormOf index by these values unchecked, so renumbering must stop the build.
static_assert(static_cast<int>(TextForm::kBytes) == 0 &&
              static_cast<int>(TextForm::kUtf16Le) == 1 &&
              static_cast<int>(TextForm::kUtf16Be) == 2);

}  // namespace

const Form& FormOf(TextForm form) {
  return *kForms[static_cast<std::size_t>(form)];
}

const Form& UndoFormOf(TextForm form) {
  return *kUndoForms[static_cast<std::size_t>(form)];
}

TextForm FormOfStart(std::span<const char> start) {
  if (start.size() >= 2) {
    const std::string_view mark(start.data(), 2);
    if (mark == std::string_view("\xff\xfe", 2)) return TextForm::kUtf16Le;
    if (mark == std::string_view("\xfe\xff", 2)) return TextForm::kUtf16Be;
  }
  // Also for a start under two bytes, and for UTF-16 without a mark.
  return TextForm::kBytes;
}

}  // namespace png2jpg
