#include "walk/glob.h"

#include <algorithm>

namespace png2jpg {

// What matching the tokens from one place on tells, beyond match or not,
// so that a star stops trying further along as soon as that cannot help.
enum class Glob::Outcome : std::uint8_t {
  kMatch,
  kNoMatch,
  // The path ended before the tokens did: starting further along, it ends
  // even sooner, so no star before may try again.
  kPathEnded,
  // A `*` failed where it would have had to take a '/': no `*` before it can
  // take that '/' either, only a `**`.
  kSlashHit,
};

namespace {

constexpr std::string_view kWildcards = "*?[\\";

// The POSIX classes as git reads them: ASCII only, and [:space:] without
// the vertical tab and the form feed.
bool InClass(std::string_view name, unsigned char b) {
  const bool upper = b >= 'A' && b <= 'Z';
  const bool lower = b >= 'a' && b <= 'z';
  const bool digit = b >= '0' && b <= '9';
  const bool graph = b > ' ' && b < 0x7f;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return b == ' ' || b == '\t';
  if (name == "cntrl") return b < ' ' || b == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || b == ' ';
  if (name == "punct") return graph && !upper && !lower && !digit;
  if (name == "space") return b == ' ' || b == '\t' || b == '\n' || b == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") {
    return digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
  }
  return false;
}

bool IsClass(std::string_view name) {
  constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl",
                                         "digit", "graph", "lower", "print",
                                         "punct", "space", "upper", "xdigit"};
  return std::find(std::begin(kNames), std::end(kNames), name) !=
         std::end(kNames);
}

}  // namespace

Glob::Glob(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
  const std::size_t wild = pattern.find_first_of(kWildcards);
  prefix_ = pattern.substr(0, wild);
  if (wild == std::string_view::npos) {
    shape_ = Shape::kExact;
  } else {
    Compile(pattern.substr(wild));
    FindShape();
  }
  // Most paths asked about fail on their last byte: that is tried first.
  if (shape_ == Shape::kExact && !prefix_.empty()) {
    last_byte_ = static_cast<unsigned char>(prefix_.back());
  } else if (!tokens_.empty() && tokens_.back().kind == Kind::kLiteral) {
    last_byte_ = static_cast<unsigned char>(LiteralOf(tokens_.back()).back());
  }
}

void Glob::Compile(std::string_view rest) {
  // Whether the byte before is a '/' (or there is none): only then may `**`
  // cross names.
  bool after_slash = true;
  const auto literal = [&](char byte) {
    if (tokens_.empty() || tokens_.back().kind != Kind::kLiteral) {
      tokens_.push_back({Kind::kLiteral, false,
                         static_cast<std::uint32_t>(literals_.size())});
    }
    literals_.push_back(byte);
    ++tokens_.back().size;
    after_slash = byte == '/';
  };
  for (std::size_t at = 0; at < rest.size();) {
    const char byte = rest[at];
    if (byte == '\\') {
      if (at + 1 == rest.size()) {
        shape_ = Shape::kNever;
        return;
      }
      literal(rest[at + 1]);
      at += 2;
    } else if (byte == '?') {
      tokens_.push_back({Kind::kOne});
      after_slash = false;
      ++at;
    } else if (byte == '[') {
      if (!CompileSet(rest, at)) {
        shape_ = Shape::kNever;
        return;
      }
      after_slash = false;
    } else if (byte == '*') {
      const std::size_t end =
          std::min(rest.find_first_not_of('*', at), rest.size());
      const bool across = end - at >= 2 && after_slash;
      at = end;
      after_slash = false;
      if (across && at == rest.size()) {
        tokens_.push_back({Kind::kStarsEnd});
      } else if (across && rest[at] == '/') {
        tokens_.push_back({Kind::kStarsSlash, true});
        after_slash = true;
        ++at;
      } else if (across && rest.substr(at, 2) == "\\/") {
        // An escaped '/' ends the name too, but takes away the case of no
        // name at all.
        tokens_.push_back({Kind::kStarsSlash, false});
        after_slash = true;
        at += 2;
      } else {
        tokens_.push_back({Kind::kStar});
      }
    } else {
      literal(byte);
      ++at;
    }
  }
  shape_ = Shape::kTokens;
}

// Reads the set at rest[at] ('['), as git does: the first member may be ']';
// a '-' between two members makes a range, and is a member itself first,
// last or after a range; "[:" opens a class only where ":]" closes it before
// the next ']'. Returns false for a set that is never closed or that names
// an unknown class.
bool Glob::CompileSet(std::string_view rest, std::size_t& at) {
  Set set{};
  const auto add = [&](unsigned byte) {
    set[byte >> 6] |= std::uint64_t{1} << (byte & 63);
  };
  std::size_t i = at + 1;
  const bool negated = i < rest.size() && (rest[i] == '!' || rest[i] == '^');
  if (negated) ++i;
  int range_from = -1;  // the member before, which a '-' may extend
  for (;;) {
    if (i >= rest.size()) return false;
    const auto byte = static_cast<unsigned char>(rest[i]);
    int member = byte;
    if (byte == '\\') {
      if (++i == rest.size()) return false;
      member = static_cast<unsigned char>(rest[i]);
      add(static_cast<unsigned>(member));
    } else if (byte == '-' && range_from >= 0 && i + 1 < rest.size() &&
               rest[i + 1] != ']') {
      auto last = static_cast<unsigned char>(rest[++i]);
      if (last == '\\') {
        if (++i == rest.size()) return false;
        last = static_cast<unsigned char>(rest[i]);
      }
      for (int b = range_from; b <= last; ++b) add(static_cast<unsigned>(b));
      member = -1;
    } else if (byte == '[' && i + 1 < rest.size() && rest[i + 1] == ':') {
      const std::size_t close = rest.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      if (close == i + 2 || rest[close - 1] != ':') {
        add('[');  // no class: the ':' after it is read next
      } else {
        const std::string_view name = rest.substr(i + 2, close - i - 3);
        if (!IsClass(name)) return false;
        for (unsigned b = 0; b < 256; ++b) {
          if (InClass(name, static_cast<unsigned char>(b))) add(b);
        }
        i = close;
        member = -1;
      }
    } else {
      add(byte);
    }
    range_from = member;
    if (++i < rest.size() && rest[i] == ']') break;
  }
  at = i + 1;
  if (negated) {
    for (std::uint64_t& word : set) word = ~word;
  }
  set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
  tokens_.push_back(
      {Kind::kSet, false, static_cast<std::uint32_t>(sets_.size())});
  sets_.push_back(set);
  return true;
}

void Glob::FindShape() {
  if (shape_ == Shape::kNever) {
    tokens_.clear();
    return;
  }
  const std::size_t n = tokens_.size();
  if (n == 1 && tokens_[0].kind == Kind::kStarsEnd) {
    shape_ = Shape::kPrefixAll;
  } else if (n == 1 && tokens_[0].kind == Kind::kStar) {
    shape_ = Shape::kPrefixName;
  } else if (n == 2 && tokens_[0].kind == Kind::kStar &&
             tokens_[1].kind == Kind::kLiteral) {
    shape_ = Shape::kPrefixSuffix;
  } else if (prefix_.empty() && tokens_[0].kind == Kind::kStarsSlash &&
             tokens_[0].none_too &&
             std::none_of(tokens_.begin() + 1, tokens_.end(), [&](auto& t) {
               return t.kind == Kind::kStarsEnd ||
                      t.kind == Kind::kStarsSlash ||
                      (t.kind == Kind::kLiteral &&
                       LiteralOf(t).find('/') != std::string_view::npos);
             })) {
    // What follows `**/` takes no '/', so it has to match the last name
    // exactly, and `**/` whatever comes before.
    shape_ = Shape::kBaseName;
    first_token_ = 1;
  }
}

bool Glob::Matches(std::string_view path) const {
  if (last_byte_ >= 0 &&
      (path.empty() || static_cast<unsigned char>(path.back()) != last_byte_)) {
    return false;
  }
  const std::size_t p = prefix_.size();
  switch (shape_) {
    case Shape::kNever:
      return false;
    case Shape::kExact:
      return path == prefix_;
    case Shape::kPrefixAll:
      return path.starts_with(prefix_);
    case Shape::kPrefixName:
      return path.starts_with(prefix_) &&
             path.find('/', p) == std::string_view::npos;
    case Shape::kPrefixSuffix: {
      const std::string_view suffix = LiteralOf(tokens_[1]);
      return path.size() >= p + suffix.size() && path.ends_with(suffix) &&
             path.starts_with(prefix_) &&
             path.substr(p, path.size() - p - suffix.size()).find('/') ==
                 std::string_view::npos;
    }
    case Shape::kBaseName:
      return MatchFrom(first_token_, path.substr(path.rfind('/') + 1), 0) ==
             Outcome::kMatch;
    case Shape::kTokens:
      return path.starts_with(prefix_) &&
             MatchFrom(0, path, p) == Outcome::kMatch;
  }
  return false;
}

Glob::Outcome Glob::MatchFrom(std::size_t token, std::string_view path,
                              std::size_t at) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    switch (t.kind) {
      case Kind::kLiteral: {
        const std::string_view literal = LiteralOf(t);
        const std::size_t n = std::min(literal.size(), path.size() - at);
        if (path.substr(at, n) != literal.substr(0, n))
          return Outcome::kNoMatch;
        if (n < literal.size()) return Outcome::kPathEnded;
        at += n;
        break;
      }
      case Kind::kOne:
      case Kind::kSet:
        if (at == path.size()) return Outcome::kPathEnded;
        if (t.kind == Kind::kOne
                ? path[at] == '/'
                : !InSet(t, static_cast<unsigned char>(path[at]))) {
          return Outcome::kNoMatch;
        }
        ++at;
        break;
      case Kind::kStar:
        if (token + 1 == tokens_.size()) {
          return path.find('/', at) == std::string_view::npos
                     ? Outcome::kMatch
                     : Outcome::kNoMatch;
        }
        if (tokens_[token + 1].kind == Kind::kLiteral &&
            literals_[tokens_[token + 1].from] == '/') {
          // The star takes the rest of this name, no more and no less.
          at = path.find('/', at);
          if (at == std::string_view::npos) return Outcome::kNoMatch;
          break;
        }
        return MatchStars(token, path, at);
      case Kind::kStarsEnd:
        return Outcome::kMatch;
      case Kind::kStarsSlash:
        if (t.none_too && MatchFrom(token + 1, path, at) == Outcome::kMatch) {
          return Outcome::kMatch;
        }
        return MatchStars(token, path, at);
    }
  }
  return at == path.size() ? Outcome::kMatch : Outcome::kNoMatch;
}

// The stars at `token` take ever more of the path from `at` until the
// tokens after them match: a `*` up to the next '/', a `**/` any run that
// ends in a '/'. Where the tokens after begin with a literal, only the
// places where its first byte is are tried.
Glob::Outcome Glob::MatchStars(std::size_t token, std::string_view path,
                               std::size_t at) const {
  const bool across = tokens_[token].kind == Kind::kStarsSlash;
  int first = -1;
  if (across) {
    first = '/';
  } else if (tokens_[token + 1].kind == Kind::kLiteral) {
    first = static_cast<unsigned char>(literals_[tokens_[token + 1].from]);
  }
  for (std::size_t j = at;; ++j) {
    if (j == path.size()) return Outcome::kPathEnded;
    if (first >= 0) {
      while (j < path.size() && static_cast<unsigned char>(path[j]) != first &&
             (across || path[j] != '/')) {
        ++j;
      }
      if (j == path.size() || static_cast<unsigned char>(path[j]) != first) {
        return Outcome::kNoMatch;
      }
    }
    const Outcome rest = MatchFrom(token + 1, path, across ? j + 1 : j);
    if (rest == Outcome::kNoMatch) {
      if (!across && path[j] == '/') return Outcome::kSlashHit;
    } else if (!across || rest != Outcome::kSlashHit) {
      return rest;
    }
  }
}

}  // namespace png2jpg
