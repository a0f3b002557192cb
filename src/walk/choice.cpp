#include "walk/choice.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "os/file.h"

namespace png2jpg {
namespace {

// The whole text of an open file; ignore files and git's configuration are
// small.
std::string TextOf(File& file) {
  std::string text(static_cast<std::size_t>(file.Length()), '\0');
  text.resize(ReadFull(file, 0, text.data(), text.size()));
  return text;
}

// The text of the file at `path`, or nothing where there is no regular file
// there; a link there is followed, as git follows its own.
std::optional<std::string> TextAt(const std::string& path) {
  if (!IsRegularFile(path)) return std::nullopt;
  return TextOf(*OpenForReading(path));
}

bool IsSeparator(char c) {
  return PathSeparators().find(c) != std::string_view::npos;
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || !IsSeparator(path.back())) {
    path += PathSeparators().front();
  }
  path.append(name);
  return path;
}

bool IsAbsolute(std::string_view path) {
  return (!path.empty() && IsSeparator(path.front())) ||
         (path.size() > 2 && path[1] == ':' && IsSeparator(path[2]));
}

// The folder above the one at the absolute path `path`, or nothing at the
// top ("/", "C:\").
std::optional<std::string> Above(const std::string& path) {
  const std::size_t last = path.find_last_of(PathSeparators());
  if (last == std::string::npos || last + 1 == path.size()) return std::nullopt;
  const bool top = last == 0 || path[last - 1] == ':';
  return path.substr(0, top ? last + 1 : last);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

std::string Home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// core.excludesFile in git's configuration `text`, if it sets it: the
// last setting wins. Only what that key needs of the syntax: sections,
// quotes around the value, comments after it, "~/" for the home folder.
void FindExcludesFile(std::string_view text, std::optional<std::string>& file) {
  bool in_core = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      const std::size_t close = line.find_first_of("] \t\"");
      in_core = Lower(line.substr(1, close - 1)) == "core" &&
                close != std::string_view::npos && line[close] == ']';
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_core || equals == std::string_view::npos ||
        Lower(Trimmed(line.substr(0, equals))) != "excludesfile") {
      continue;
    }
    std::string value;
    bool quoted = false;
    for (const char c : Trimmed(line.substr(equals + 1))) {
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    value = std::string(Trimmed(value));
    if (value.starts_with("~/")) value = Home() + value.substr(1);
    file = value;
  }
}

// The global excludes file, as git finds it: core.excludesFile where the
// user's configuration sets it, otherwise git/ignore in the configuration
// folder ($XDG_CONFIG_HOME, else ~/.config).
std::string GlobalExcludesFile() {
  const std::string home = Home();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config =
      xdg != nullptr && *xdg != '\0' ? std::string(xdg) : Join(home, ".config");
  const std::string git_config = Join(config, "git");
  std::optional<std::string> file;
  // Read as git reads them: the later one wins.
  for (const std::string& path :
       {Join(git_config, "config"), Join(home, ".gitconfig")}) {
    if (const std::optional<std::string> text = TextAt(path)) {
      FindExcludesFile(*text, file);
    }
  }
  return file ? *file : Join(git_config, "ignore");
}

// The repository's own folder for the work tree at `top`, whose .git is a
// folder, or a file "gitdir: PATH" (a linked work tree, a submodule); for
// a linked work tree, the folder it shares with the main one (its
// "commondir" file), where info/exclude is.
std::string RepositoryFolder(const std::string& top) {
  std::string folder = Join(top, ".git");
  if (IsFolder(folder)) return folder;
  const std::optional<std::string> text = TextAt(folder);
  const std::string_view line = text ? Trimmed(*text) : std::string_view{};
  if (!line.starts_with("gitdir:")) return folder;
  const std::string_view named = Trimmed(line.substr(7));
  folder = IsAbsolute(named) ? std::string(named) : Join(top, named);
  if (const std::optional<std::string> common =
          TextAt(Join(folder, "commondir"))) {
    const std::string_view shared = Trimmed(*common);
    if (!shared.empty()) {
      folder = IsAbsolute(shared) ? std::string(shared) : Join(folder, shared);
    }
  }
  return folder;
}

IgnoreRules RulesAt(const std::string& path) {
  const std::optional<std::string> text = TextAt(path);
  return text ? IgnoreRules::Parse(*text) : IgnoreRules();
}

const Entry* FindEntry(const std::vector<Entry>& entries,
                       std::string_view name) {
  // Listed in byte order of their names, as std::string compares them.
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const Entry& entry, std::string_view key) {
                         return entry.name < key;
                       });
  return found != entries.end() && found->name == name ? &*found : nullptr;
}

}  // namespace

WalkChoice::WalkChoice(const WalkOptions& options) : options_(options) {
  for (const std::string& glob : options.globs) globs_.Add(glob);
}

void WalkChoice::FindAbove(const std::string& path) {
  if (!options_.ignore_files) return;
  const std::string walked = AbsolutePath(path);
  std::optional<std::string> top = walked;
  while (top && !IsFolder(Join(*top, ".git")) &&
         !IsRegularFile(Join(*top, ".git"))) {
    top = Above(*top);
  }
  if (!top) return;
  in_git_ = true;
  ignored_.AddForTree(RulesAt(GlobalExcludesFile()));
  ignored_.AddForTree(
      RulesAt(Join(Join(RepositoryFolder(*top), "info"), "exclude")));
  // The names from the top down to the folder walked.
  std::vector<std::string> names;
  for (std::string at = walked; at.size() > top->size();) {
    const std::size_t last = at.find_last_of(PathSeparators());
    names.push_back(at.substr(last + 1));
    at = *Above(at);
  }
  std::reverse(names.begin(), names.end());
  std::string folder = *top;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::unique_ptr<Folder> open = OpenFolder(folder);
    for (const char* name : {".gitignore", ".ignore"}) {
      if (open->KindOfEntry(name) == EntryKind::kFile) {
        ignored_.AddForFolder(
            IgnoreRules::Parse(TextOf(*open->OpenForReading(name))));
      }
    }
    if (i + 1 < names.size()) ignored_.Enter(names[i]);
    folder = Join(folder, names[i]);
  }
  if (!names.empty()) first_name_ = names.back();
}

WalkChoice::FolderRules WalkChoice::Read(
    Folder& folder, const std::vector<Entry>& entries) const {
  FolderRules rules;
  if (!options_.ignore_files) return rules;
  const auto read = [&](std::string_view name, IgnoreRules& into) {
    const Entry* const entry = FindEntry(entries, name);
    if (entry != nullptr && entry->kind == EntryKind::kFile) {
      into =
          IgnoreRules::Parse(TextOf(*folder.OpenForReading(std::string(name))));
    }
  };
  if (in_git_) read(".gitignore", rules.git);
  read(".ignore", rules.own);
  return rules;
}

void WalkChoice::Enter(const std::string& name, FolderRules rules) {
  const bool first = below_sizes_.empty();
  below_sizes_.push_back(below_.size());
  if (!first) below_.append(name).push_back('/');
  if (!options_.ignore_files) return;
  const std::string& entered = first ? first_name_ : name;
  if (!entered.empty()) ignored_.Enter(entered);
  ignored_.AddForFolder(std::move(rules.git));
  ignored_.AddForFolder(std::move(rules.own));
}

void WalkChoice::Leave() {
  const bool first = below_sizes_.size() == 1;
  below_.resize(below_sizes_.back());
  below_sizes_.pop_back();
  if (options_.ignore_files && !(first && first_name_.empty())) {
    ignored_.Leave();
  }
}

std::optional<Skip> WalkChoice::Judge(const Entry& entry) {
  const std::string& name = entry.name;
  if (name == ".git" || name == ".hg" || name == ".svn") return Skip::kHidden;
  if (entry.hidden && !options_.hidden) return Skip::kHidden;
  if (entry.kind == EntryKind::kLink) return Skip::kLink;
  if (entry.kind == EntryKind::kOther) return Skip::kSpecial;
  const bool is_folder = entry.kind == EntryKind::kFolder;
  if (!globs_.empty()) {
    asked_.assign(below_).append(name);
    switch (globs_.Decide(asked_, is_folder)) {
      case Verdict::kExclude:
        return Skip::kIgnored;
      case Verdict::kInclude:
        return std::nullopt;
      case Verdict::kNone:
        break;
    }
  }
  if (options_.ignore_files && ignored_.Excluded(name, is_folder)) {
    return Skip::kIgnored;
  }
  return std::nullopt;
}

}  // namespace png2jpg
