// Checks the ignore rules (src/walk/) against a plain reading of git's rules
// written here with nothing precompiled: each pattern is matched by a
// recursion over its bytes that tries every length for every star, with a
// table of what it has already tried. The first byte picks whether the path
// is a folder and whether the lines are read as an ignore file or as -g
// globs; the rest is the file's text, then after its last line break the
// path (its empty names dropped).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "walk/ignore.h"

namespace {

using png2jpg::Verdict;

// Whether `pattern` matches all of `text`. In `path` mode, as for patterns
// with a '/', nothing but a literal '/' or `**` matches a '/'; otherwise, as
// for names, `*` and `?` take any byte. The whole pattern fails at a set
// that is never closed or names an unknown class, and at a lone '\' at its
// end.
class Wild {
 public:
  Wild(std::string_view pattern, std::string_view text, bool path)
      : p_(pattern),
        t_(text),
        path_(path),
        seen_((pattern.size() + 1) * (text.size() + 1), -1) {}

  bool Matches() { return At(0, 0); }

 private:
  bool At(std::size_t i, std::size_t j) {
    signed char& seen = seen_[i * (t_.size() + 1) + j];
    if (seen < 0) seen = Try(i, j) ? 1 : 0;
    return seen == 1;
  }

  bool Try(std::size_t i, std::size_t j) {
    if (i == p_.size()) return j == t_.size();
    const char c = p_[i];
    const bool more = j < t_.size();
    if (c == '\\') {
      return i + 1 < p_.size() && more && t_[j] == p_[i + 1] &&
             At(i + 2, j + 1);
    }
    if (c == '?') return more && (!path_ || t_[j] != '/') && At(i + 1, j + 1);
    if (c == '[') {
      std::size_t end = 0;
      if (!more) return false;
      const std::optional<bool> in =
          InSet(i, static_cast<unsigned char>(t_[j]), end);
      return in && *in && (!path_ || t_[j] != '/') && At(end, j + 1);
    }
    if (c != '*') return more && t_[j] == c && At(i + 1, j + 1);
    std::size_t k = i;
    while (k < p_.size() && p_[k] == '*') ++k;
    const bool whole_name =
        path_ && k - i >= 2 && (i == 0 || p_[i - 1] == '/') &&
        (k == p_.size() || p_[k] == '/' ||
         (p_[k] == '\\' && k + 1 < p_.size() && p_[k + 1] == '/'));
    if (!whole_name) {
      // Any run, in path mode one without '/'.
      for (std::size_t e = j;; ++e) {
        if (At(k, e)) return true;
        if (e == t_.size() || (path_ && t_[e] == '/')) return false;
      }
    }
    if (k == p_.size()) return true;
    // `**/`: nothing, or any run that ends in a '/' (`**\/`: only the run).
    const std::size_t after = p_[k] == '/' ? k + 1 : k + 2;
    if (p_[k] == '/' && At(after, j)) return true;
    for (std::size_t e = j; e < t_.size(); ++e) {
      if (t_[e] == '/' && At(after, e + 1)) return true;
    }
    return false;
  }

  // Whether byte is in the set at p_[i] ('['), with end set past it; none
  // for a set that is never closed or names an unknown class.
  std::optional<bool> InSet(std::size_t i, unsigned char byte,
                            std::size_t& end) {
    std::size_t k = i + 1;
    bool negated = false;
    if (k < p_.size() && (p_[k] == '!' || p_[k] == '^')) {
      negated = true;
      ++k;
    }
    bool in = false;
    int before = -1;
    bool first = true;
    for (;; first = false) {
      if (k >= p_.size()) return std::nullopt;
      if (!first && p_[k] == ']') break;
      unsigned char c = static_cast<unsigned char>(p_[k]);
      if (c == '\\') {
        if (++k == p_.size()) return std::nullopt;
        c = static_cast<unsigned char>(p_[k]);
        in = in || c == byte;
        before = c;
        ++k;
      } else if (c == '-' && before >= 0 && k + 1 < p_.size() &&
                 p_[k + 1] != ']') {
        std::size_t hi_at = k + 1;
        if (p_[hi_at] == '\\' && ++hi_at == p_.size()) return std::nullopt;
        const auto hi = static_cast<unsigned char>(p_[hi_at]);
        in = in || (byte >= before && byte <= hi);
        before = -1;
        k = hi_at + 1;
      } else if (c == '[' && k + 1 < p_.size() && p_[k + 1] == ':') {
        const std::size_t close = p_.find(']', k + 2);
        if (close == std::string_view::npos) return std::nullopt;
        if (close > k + 2 && p_[close - 1] == ':') {
          const std::optional<bool> member =
              InClass(p_.substr(k + 2, close - k - 3), byte);
          if (!member) return std::nullopt;
          in = in || *member;
          before = -1;
          k = close + 1;
        } else {
          in = in || byte == '[';
          before = '[';
          ++k;
        }
      } else {
        in = in || c == byte;
        before = c;
        ++k;
      }
    }
    end = k + 1;
    return in != negated;
  }

  static std::optional<bool> InClass(std::string_view name, unsigned char b) {
    const int c = b < 128 ? b : 0;
    const bool ascii = b < 128;
    if (name == "alnum") return ascii && std::isalnum(c);
    if (name == "alpha") return ascii && std::isalpha(c);
    if (name == "blank") return b == ' ' || b == '\t';
    if (name == "cntrl") return ascii && std::iscntrl(c);
    if (name == "digit") return ascii && std::isdigit(c);
    if (name == "graph") return ascii && std::isgraph(c);
    if (name == "lower") return ascii && std::islower(c);
    if (name == "print") return ascii && std::isprint(c);
    if (name == "punct") return ascii && std::ispunct(c);
    if (name == "space") return b == ' ' || b == '\t' || b == '\n' || b == '\r';
    if (name == "upper") return ascii && std::isupper(c);
    if (name == "xdigit") return ascii && std::isxdigit(c);
    return std::nullopt;
  }

  std::string_view p_;
  std::string_view t_;
  bool path_;
  std::vector<signed char> seen_;
};

struct Line {
  std::string pattern;
  bool take = false;
  bool folders_only = false;
  bool path = false;
};

// A file's lines as git reads them, byte by byte.
std::vector<Line> Lines(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::vector<Line> lines;
  std::string raw;
  for (const char c : text) {
    if (c != '\n') {
      raw.push_back(c);
      continue;
    }
    std::string s = raw;
    raw.clear();
    if (s.empty() || s[0] == '#') continue;
    if (s.back() == '\r') s.pop_back();
    s = s.substr(0, s.find('\0'));
    // Trailing spaces go, unless escaped or before a lone '\' at the end.
    std::size_t keep = 0;
    bool lone_backslash = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        lone_backslash = ++i == s.size();
        keep = i + 1;
      } else if (s[i] != ' ') {
        keep = i + 1;
      }
    }
    if (!lone_backslash) s.resize(keep);
    Line line;
    if (!s.empty() && s[0] == '!') {
      line.take = true;
      s.erase(0, 1);
    }
    if (!s.empty() && s.back() == '/') {
      line.folders_only = true;
      s.pop_back();
    }
    line.path = s.find('/') != std::string::npos;
    if (line.path && s[0] == '/') s.erase(0, 1);
    line.pattern = s;
    lines.push_back(line);
  }
  return lines;
}

bool LineMatches(const Line& line, std::string_view path) {
  if (!line.path) {
    return Wild(line.pattern, path.substr(path.rfind('/') + 1), false)
        .Matches();
  }
  // The plain bytes before the first wildcard compare as they are; the rest
  // is a pattern of its own.
  const std::size_t wild = line.pattern.find_first_of("*?[\\");
  const std::string_view prefix =
      std::string_view(line.pattern).substr(0, wild);
  if (path.substr(0, prefix.size()) != prefix) return false;
  if (wild == std::string::npos) return path.size() == prefix.size();
  return Wild(std::string_view(line.pattern).substr(wild),
              path.substr(prefix.size()), true)
      .Matches();
}

Verdict Expected(const std::vector<Line>& lines, std::string_view path,
                 bool is_folder) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->folders_only && !is_folder) continue;
    if (LineMatches(*line, path)) {
      return line->take ? Verdict::kInclude : Verdict::kExclude;
    }
  }
  return Verdict::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  const bool is_folder = (data[0] & 1) != 0;
  const bool as_globs = (data[0] & 2) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = input.rfind('\n');
  if (cut == std::string::npos) return 0;
  const std::string text = input.substr(0, cut);
  std::string path;
  std::size_t from = cut + 1;
  while (from <= input.size()) {
    std::size_t to = input.find('/', from);
    if (to == std::string::npos) to = input.size();
    std::string name = input.substr(from, to - from);
    if (name.find('\0') == std::string::npos && !name.empty()) {
      if (!path.empty()) path.push_back('/');
      path += name;
    }
    from = to + 1;
  }
  if (path.empty()) return 0;

  const std::vector<Line> lines = Lines(text);
  const Verdict expected = Expected(lines, path, is_folder);
  if (!as_globs) {
    if (png2jpg::IgnoreRules::Parse(text).Match(path, is_folder) != expected) {
      std::abort();
    }
    return 0;
  }
  png2jpg::GlobSet globs;
  std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos;
       at = end + 1) {
    globs.Add(std::string_view(text).substr(at, end - at));
  }
  globs.Add(std::string_view(text).substr(at));
  bool any_plain = false;
  for (const Line& line : lines) {
    any_plain = any_plain || (!line.take && !line.pattern.empty());
  }
  Verdict decided = Verdict::kNone;
  if (expected == Verdict::kExclude) {
    decided = Verdict::kInclude;
  } else if (expected == Verdict::kInclude) {
    decided = Verdict::kExclude;
  } else if (!is_folder && any_plain) {
    decided = Verdict::kExclude;
  }
  if (globs.Decide(path, is_folder) != decided) std::abort();
  return 0;
}
