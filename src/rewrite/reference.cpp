#include "rewrite/reference.h"

#include <algorithm>
#include <array>

namespace png2jpg {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// What ends a name on its left, and may follow ".png" on its right.
bool IsDelimiter(char c) {
  constexpr std::string_view kDelimiters = "\"'`()<>[]{},;=|*";
  return IsBlank(c) || kDelimiters.find(c) != std::string_view::npos;
}

bool MayFollow(char c) {
  return IsDelimiter(c) || c == '?' || c == '#' || c == '\\';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// JSON's escaped slash, and percent-encoding as in a URL.
std::string Decoded(std::string_view name) {
  std::string decoded;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '\\' && at + 1 < name.size() && name[at + 1] == '/') {
      decoded += '/';
      ++at;
    } else if (name[at] == '%' && at + 2 < name.size() &&
               HexValue(name[at + 1]) >= 0 && HexValue(name[at + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(name[at + 1]) * 16 +
                                   HexValue(name[at + 2]));
      at += 2;
    } else {
      decoded += name[at];
    }
  }
  return decoded;
}

// "word:" before "//", or a leading "//": another server's address.
bool NamesAnotherServer(std::string_view name) {
  if (name.starts_with("//")) return true;
  const std::size_t colon = name.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(
      name.begin(), name.begin() + static_cast<long>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
}

// Where a template's name starts ("img/${name}", "{{ image }}",
// "<%= name %>"), or npos for a name that is none: its markers hold
// delimiters of their own, so the name ends at a '}' or '>' of one. They
// are looked for back to the nearest quote or line break.
std::size_t TemplateStart(std::string_view before, std::size_t name_start) {
  if (name_start == 0) return std::string_view::npos;
  const char closing = before[name_start - 1];
  if (closing != '}' && closing != '>') return std::string_view::npos;
  std::size_t start = name_start - 1;
  while (start > 0 && before[start - 1] != '"' && before[start - 1] != '\'' &&
         before[start - 1] != '`' && before[start - 1] != '\n') {
    --start;
  }
  const std::string_view span = before.substr(start, name_start - start);
  // A template's text ends right where the name would start: the first
  // closing after its last opening is the one just before the name.
  struct Marker {
    std::string_view opening, closing;
  };
  constexpr Marker kMarkers[] = {
      {"${", "}"}, {"{{", "}}"}, {"<%", "%>"}, {"<?", "?>"}};
  for (const Marker& marker : kMarkers) {
    const std::size_t opened = span.rfind(marker.opening);
    if (opened == std::string_view::npos) continue;
    const std::size_t closed =
        span.find(marker.closing, opened + marker.opening.size());
    if (closed != std::string_view::npos &&
        closed + marker.closing.size() == span.size()) {
      return start;
    }
  }
  return std::string_view::npos;
}

// Whether name begins with this site's own address: its scheme and host in
// any case, its path as it stands, and the address whole (a name that
// goes on past it must go on with a '/'). A name written without the
// scheme ("//site.example/img/a.png") begins with the address from its
// "//" on.
std::size_t SiteAddressLength(std::string_view name, std::string_view base) {
  const std::size_t scheme = base.find("://");
  if (scheme != std::string_view::npos && name.starts_with("//")) {
    base.remove_prefix(scheme + 1);
  }
  if (base.empty() || name.size() < base.size()) return 0;
  // Where the host starts: after "scheme://", or the leading "//".
  const std::size_t host = base.starts_with("//") ? 2
                           : scheme == std::string_view::npos
                               ? std::string_view::npos
                               : scheme + 3;
  const std::size_t host_end =
      host == std::string_view::npos
          ? 0
          : std::min(base.find('/', host), base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    const bool any_case = i < host_end;
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    if (any_case ? lower(name[i]) != lower(base[i]) : name[i] != base[i]) {
      return 0;
    }
  }
  const bool whole = base.back() == '/' || name.size() == base.size() ||
                     name[base.size()] == '/';
  return whole ? base.size() : 0;
}

}  // namespace

Reference ReferenceAt(std::string_view before, std::string_view after,
                      bool at_start, std::string_view base_url) {
  if (!after.empty() && !MayFollow(after.front())) return {};
  std::size_t start = before.size();
  while (start > 0 && !IsDelimiter(before[start - 1])) --start;
  const std::size_t template_start = TemplateStart(before, start);
  if (template_start != std::string_view::npos) {
    return {Reference::Kind::kTemplate,
            std::string(before.substr(template_start))};
  }
  // No delimiter within reach: a name too long to be one.
  if (start == 0 && !at_start) return {};
  const std::string_view raw = before.substr(start);
  if (raw.empty() || raw.size() > kLongestName) return {};
  std::string name = Decoded(raw);
  if (const std::size_t site = SiteAddressLength(name, base_url); site > 0) {
    name.erase(0, site);
    while (name.starts_with("/")) name.erase(0, 1);
    return {Reference::Kind::kRooted, name};
  }
  if (NamesAnotherServer(name)) return {Reference::Kind::kOtherServer, name};
  if (name.starts_with("/")) {
    name.erase(0, 1);
    return {Reference::Kind::kRooted, name};
  }
  return {Reference::Kind::kRelative, name};
}

}  // namespace png2jpg
