/*
 * Turns the text of ignore files into ordered rules and answers, for one entry at a time, whether
 * it is left out. Parsing feeds each line to AddLine, which strips the markers and compiles a
 * Glob. IgnoreStack keeps one growing path that Enter, Leave and Excluded share, so each Leave
 * must pair with an earlier Enter. GlobSet reuses the same rules with their verdicts swapped.
 */
#include "walk/ignore.h"

#include <utility>

namespace png2jpg {
namespace {

// The line without its trailing spaces, as git drops them: only spaces, not
// tabs, and not one escaped by a backslash; a line that ends in a lone
// backslash keeps them all.
std::string_view WithoutTrailingSpaces(std::string_view line) {
  std::size_t spaces_from = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (spaces_from == std::string_view::npos) spaces_from = i;
      continue;
    }
    spaces_from = std::string_view::npos;
    // The byte after a backslash is skipped, so an escaped space never starts a run: `a\` and two
    // spaces keeps the first space and loses the second.
    if (line[i] == '\\' && ++i == line.size()) return line;
  }
  return line.substr(0, spaces_from);
}

}  // namespace

IgnoreRules IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    rules.AddLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rules;
}

void IgnoreRules::AddLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  // The CR goes first, since behind it trailing spaces would not count as trailing.
  if (line.back() == '\r') line.remove_suffix(1);
  line = WithoutTrailingSpaces(line.substr(0, line.find('\0')));
  bool take = false;
  bool folders_only = false;
  if (line.starts_with('!')) {
    take = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    folders_only = true;
    line.remove_suffix(1);
  }
  // Tested after the trailing '/' is gone but before a leading one is: `build/` matches a name at
  // any depth, `/build` only the path `build`.
  const bool whole_path = line.find('/') != std::string_view::npos;
  if (whole_path && line.starts_with('/')) line.remove_prefix(1);
  // An empty pattern matches no name: nothing to keep.
  if (line.empty()) return;
  rules_.push_back({Glob(line), take, folders_only, whole_path});
  if (!take) excludes_any_ = true;
}

Verdict IgnoreRules::Match(std::string_view path, std::string_view name,
                           bool is_folder) const {
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->folders_only && !is_folder) continue;
    if (rule->glob.Matches(rule->whole_path ? path : name)) {
      return rule->take ? Verdict::kInclude : Verdict::kExclude;
    }
  }
  return Verdict::kNone;
}

void IgnoreStack::AddForTree(IgnoreRules rules) {
  if (!rules.empty()) tree_.push_back(std::move(rules));
}

void IgnoreStack::AddForFolder(IgnoreRules rules) {
  // The current path size marks where this folder's paths begin, so Enter must come first: with
  // `a/` entered, `a/b/c` is matched as `b/c`.
  if (!rules.empty()) layers_.push_back({std::move(rules), path_.size()});
}

void IgnoreStack::Enter(std::string_view name) {
  // Both sizes are taken before the folder adds anything, so Leave can cut back to them.
  levels_.push_back({path_.size(), layers_.size()});
  path_.append(name);
  path_.push_back('/');
}

void IgnoreStack::Leave() {
  const Level level = levels_.back();
  levels_.pop_back();
  path_.resize(level.path_size);
  layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(level.layers),
                layers_.end());
}

bool IgnoreStack::Excluded(std::string_view name, bool is_folder) {
  const std::size_t folder_size = path_.size();
  path_.append(name);
  const std::string_view path(path_);
  Verdict verdict = Verdict::kNone;
  // Any verdict ends the search, so a deeper `!` rule also shields the entry from higher ones.
  for (auto layer = layers_.rbegin();
       layer != layers_.rend() && verdict == Verdict::kNone; ++layer) {
    verdict = layer->rules.Match(path.substr(layer->from), name, is_folder);
  }
  for (auto rules = tree_.rbegin();
       rules != tree_.rend() && verdict == Verdict::kNone; ++rules) {
    verdict = rules->Match(path, name, is_folder);
  }
  path_.resize(folder_size);
  return verdict == Verdict::kExclude;
}

void GlobSet::Add(std::string_view glob) { globs_.AddLine(glob); }

Verdict GlobSet::Decide(std::string_view path, bool is_folder) const {
  switch (globs_.Match(path, is_folder)) {
    case Verdict::kExclude:
      return Verdict::kInclude;
    case Verdict::kInclude:
      return Verdict::kExclude;
    case Verdict::kNone:
      break;
  }
  // With only `*.png` given, `b.txt` is left out, while a folder `b` stays undecided.
  return !is_folder && globs_.excludes_any() ? Verdict::kExclude
                                             : Verdict::kNone;
}

}  // namespace png2jpg
