// Checks the filter, which replaces a stream piece by piece, against the
// replace of the whole input at once: its first bytes pick the piece size,
// how many bytes each read hands over and the case; the rest is the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rewrite/filter.h"

namespace {

class Input final : public png2jpg::Stream {
 public:
  Input(std::string text, std::size_t most)
      : text_(std::move(text)), most_(most) {}
  std::size_t Read(char* data, std::size_t size) override {
    const std::size_t n = std::min({size, most_, text_.size() - at_});
    text_.copy(data, n, at_);
    at_ += n;
    return n;
  }
  void Write(const char*, std::size_t) override { std::abort(); }

 private:
  std::string text_;
  std::size_t most_;
  std::size_t at_ = 0;
};

class Output final : public png2jpg::Stream {
 public:
  std::size_t Read(char*, std::size_t) override { std::abort(); }
  void Write(const char* data, std::size_t size) override {
    text.append(data, size);
  }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t most = 1 + data[1] % 67;
  png2jpg::Rules rules;
  rules.letter_case =
      (data[2] & 1) != 0 ? png2jpg::Case::kAny : png2jpg::Case::kExact;
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string whole = text;
  const png2jpg::Replaced expected =
      png2jpg::ReplacePngWithJpgPortable(whole, rules.letter_case);
  Input in(text, most);
  Output out;
  const std::uint64_t count = png2jpg::Filter(in, out, rules, piece);
  if (out.text != whole || count != expected.count) std::abort();
  return 0;
}
