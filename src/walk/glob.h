#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace png2jpg {

/// One wildcard pattern as ignore files write them, compiled once and then
/// matched against many paths without allocating. A path's names are
/// separated by '/'; bytes compare exactly, so case counts.
///
/// - `?` matches one byte other than '/';
/// - `*` matches any run of bytes without '/';
/// - `**` as a whole name matches across names: `**/x` is x at any depth,
///   the top included; `x/**/y` allows any number of names between, none
///   included; `x/**` is everything below x. Anywhere else (`a**b`) it is a
///   plain `*`;
/// - `[...]` matches one byte of a set: bytes, ranges (`a-z`) and the POSIX
///   classes (`[:alpha:]`, `[:digit:]`, ..., ASCII only), negated by a
///   leading `!` or `^`; a `]` first is a member; it never matches '/';
/// - `\` takes the byte after it as it is.
///
/// As in git, a set left open or naming an unknown class, and a `\` at the
/// very end, make the whole pattern match nothing; and the bytes before the
/// first wildcard are compared as they are and the rest is matched as a
/// pattern of its own, so that `foo**/x` reads as `foo` then `**/x`.
class Glob {
 public:
  /// The pattern ends at a NUL byte, if it has one.
  explicit Glob(std::string_view pattern);

  bool Matches(std::string_view path) const;

 private:
  // The shapes that most patterns have, each matched by a compare or two.
  enum class Shape : std::uint8_t {
    kNever,         // matches nothing
    kExact,         // prefix_ alone
    kPrefixAll,     // prefix_, then `**`: anything
    kPrefixName,    // prefix_, then `*`: anything without '/'
    kPrefixSuffix,  // prefix_, `*`, then a literal (the last token)
    kBaseName,      // `**/`, then tokens that never match '/': the last name
    kTokens,        // prefix_, then the tokens
  };
  enum class Kind : std::uint8_t {
    kLiteral,     // bytes [from, from + size) of literals_
    kOne,         // `?`
    kSet,         // sets_[from]
    kStar,        // `*`
    kStarsEnd,    // `**` at the end, after '/' or at the start
    kStarsSlash,  // `**/` after '/' or at the start: nothing, or up to a '/'
  };
  struct Token {
    Kind kind;
    bool none_too = false;  // kStarsSlash: may also match nothing at all
    std::uint32_t from = 0;
    std::uint32_t size = 0;
  };
  using Set = std::array<std::uint64_t, 4>;  // a bit per byte value
  enum class Outcome : std::uint8_t;

  void Compile(std::string_view rest);
  void FindShape();
  bool CompileSet(std::string_view rest, std::size_t& at);
  std::string_view LiteralOf(const Token& token) const {
    return std::string_view(literals_).substr(token.from, token.size);
  }
  bool InSet(const Token& token, unsigned char byte) const {
    return ((sets_[token.from][byte >> 6] >> (byte & 63)) & 1) != 0;
  }
  Outcome MatchFrom(std::size_t token, std::string_view path,
                    std::size_t at) const;
  Outcome MatchStars(std::size_t token, std::string_view path,
                     std::size_t at) const;

  Shape shape_ = Shape::kNever;
  std::string prefix_;    // compared as it is
  std::string literals_;  // the bytes of every kLiteral token
  std::vector<Token> tokens_;
  std::vector<Set> sets_;
  std::size_t first_token_ = 0;  // kBaseName: after the `**/`
  int last_byte_ = -1;  // the byte every path matched ends in, if known
};

}  // namespace png2jpg
