#include "rewrite/diff_output.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace png2jpg {
namespace {

// The escapes of git's colors (its defaults for diff.color.*), and the
// reverse video that its highlight of changed words uses.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[m";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kNoReverse = "\x1b[27m";

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// Whether git quotes a name that holds this byte.
bool NeedsQuotes(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x7f;
}

}  // namespace

std::string QuotedName(std::string_view prefix, std::string_view name) {
  std::string whole(prefix);
  whole += name;
  if (std::none_of(whole.begin(), whole.end(), [](char byte) {
        return NeedsQuotes(static_cast<unsigned char>(byte));
      })) {
    return whole;
  }
  std::string quoted = "\"";
  for (const char byte : whole) {
    const auto code = static_cast<unsigned char>(byte);
    if (!NeedsQuotes(code)) {
      quoted += byte;
      continue;
    }
    quoted += '\\';
    // The letters C has for BEL to CR, in order; the quote and backslash
    // as they are; any other byte in three octal digits.
    constexpr std::string_view kLetters = "abtnvfr";
    if (code >= '\a' && code <= '\r') {
      quoted += kLetters[code - '\a'];
    } else if (byte == '"' || byte == '\\') {
      quoted += byte;
    } else {
      quoted += static_cast<char>('0' + (code >> 6));
      quoted += static_cast<char>('0' + ((code >> 3) & 7));
      quoted += static_cast<char>('0' + (code & 7));
    }
  }
  quoted += '"';
  return quoted;
}

DiffOutput::DiffOutput(Stream& out, Color color)
    : out_(out),
      color_(color == Color::kAlways),
      buffer_(std::make_unique_for_overwrite<char[]>(kDiffChunk)) {}

void DiffOutput::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == kDiffChunk) Flush();
    const std::size_t n = std::min(bytes.size(), kDiffChunk - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

void DiffOutput::Flush() {
  if (used_ > 0) out_.Write(buffer_.get(), used_);
  used_ = 0;
}

void DiffOutput::Headers(std::string_view name) {
  // A tab after a name with a space tells where the name ends.
  const std::string_view tab =
      name.find(' ') != std::string_view::npos ? "\t" : "";
  for (const std::string_view prefix : {"--- ", "+++ "}) {
    if (color_) Put(kBold);
    Put(prefix);
    Put(QuotedName(prefix == "--- " ? "a/" : "b/", name));
    Put(tab);
    if (color_) Put(kReset);
    Put("\n");
  }
}

void DiffOutput::Binary(std::string_view name) {
  Put("Binary files ");
  Put(QuotedName("a/", name));
  Put(" and ");
  Put(QuotedName("b/", name));
  Put(" differ\n");
}

void DiffOutput::HunkHeader(std::uint64_t first, std::uint64_t lines) {
  std::string range = std::to_string(first);
  if (lines != 1) {
    range += ',';
    range += std::to_string(lines);
  }
  if (color_) Put(kCyan);
  Put("@@ -");
  Put(range);
  Put(" +");
  Put(range);
  Put(" @@");
  if (color_) Put(kReset);
  Put("\n");
}

void DiffOutput::Begin(char sign) {
  if (!color_) {
    Put({&sign, 1});
  } else if (sign == '-') {
    Put(kRed);
    Put("-");
  } else if (sign == '+') {
    // git colors the sign of an added line apart from its text.
    Put(kGreen);
    Put("+");
    Put(kReset);
    Put(kGreen);
  } else {
    Put(" ");
  }
}

void DiffOutput::PutHeld() {
  if (cr_held_) Put("\r");
  cr_held_ = false;
}

void DiffOutput::Content(std::string_view bytes) {
  if (bytes.empty()) return;
  PutHeld();
  if (color_ && bytes.back() == '\r') {
    bytes.remove_suffix(1);
    cr_held_ = true;
  }
  Put(bytes);
}

void DiffOutput::Highlight(std::string_view bytes) {
  if (!color_) {
    Content(bytes);
    return;
  }
  PutHeld();
  Put(kReverse);
  Put(bytes);
  Put(kNoReverse);
}

void DiffOutput::End(bool newline) {
  if (color_) Put(kReset);
  PutHeld();
  Put("\n");
  if (newline) return;
  Put(kNoNewline);
  if (color_) Put(kReset);
  Put("\n");
}

}  // namespace png2jpg
