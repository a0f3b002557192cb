// Walks a folder with the ignore rules of src/walk/ and prints, each ended
// by a NUL byte, the paths below it of the files it takes, as
// `git ls-files -z` does: tests/e2e/test_ignore.py holds them against git.
//
// Usage: ignore_driver [--top TOP] [--tree FILE]... [--no-ignore]
//                      [-g GLOB]... FOLDER
//
// Like the program's walk, it leaves out entries whose name begins with '.',
// symbolic links and whatever is neither a file nor a folder, and never
// enters a folder that is left out. In each folder from TOP (FOLDER unless
// given) down, it reads .gitignore and then .ignore, which ranks above it;
// each --tree FILE applies to the whole tree from TOP, ranking below every
// folder's files and above the --tree files before it. A glob decides
// first: what it leaves out is left out, what it takes is taken whatever
// the ignore files say, and only the rest is asked of them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "walk/ignore.h"

namespace {

namespace fs = std::filesystem;
using png2jpg::GlobSet;
using png2jpg::IgnoreRules;
using png2jpg::IgnoreStack;
using png2jpg::Verdict;

IgnoreRules RulesOf(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return {};
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in),
                         std::istreambuf_iterator<char>()};
  return IgnoreRules::Parse(text);
}

struct Walk {
  IgnoreStack stack;
  GlobSet globs;
  bool ignore_files = true;
  std::string out;

  void AddRulesOf(const fs::path& folder) {
    if (!ignore_files) return;
    stack.AddForFolder(RulesOf(folder / ".gitignore"));
    stack.AddForFolder(RulesOf(folder / ".ignore"));
  }

  // `below`: the path of `folder` from the folder walked, with a '/' after,
  // or nothing for the folder walked itself.
  void Folder(const fs::path& folder, const std::string& below) {
    std::vector<std::pair<std::string, bool>> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with('.')) continue;
      const fs::file_status status = entry.symlink_status();
      if (fs::is_directory(status) || fs::is_regular_file(status)) {
        entries.emplace_back(std::move(name), fs::is_directory(status));
      }
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_folder] : entries) {
      const std::string path = below + name;
      const Verdict verdict = globs.Decide(path, is_folder);
      if (verdict == Verdict::kExclude) continue;
      if (verdict == Verdict::kNone && stack.Excluded(name, is_folder)) {
        continue;
      }
      if (!is_folder) {
        out.append(path).push_back('\0');
        continue;
      }
      stack.Enter(name);
      AddRulesOf(folder / name);
      Folder(folder / name, path + '/');
      stack.Leave();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Walk walk;
  fs::path top;
  fs::path folder;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--top" && has_value) {
      top = args[++i];
    } else if (args[i] == "--tree" && has_value) {
      walk.stack.AddForTree(RulesOf(args[++i]));
    } else if (args[i] == "-g" && has_value) {
      walk.globs.Add(args[++i]);
    } else if (args[i] == "--no-ignore") {
      walk.ignore_files = false;
    } else if (folder.empty()) {
      folder = args[i];
    } else {
      std::cerr << "usage: ignore_driver [--top TOP] [--tree FILE]... "
                   "[--no-ignore] [-g GLOB]... FOLDER\n";
      return 2;
    }
  }
  if (folder.empty()) return 2;
  if (top.empty()) top = folder;
  // The folders from the top down to the one walked bring their rules too.
  fs::path way = top;
  walk.AddRulesOf(way);
  for (const fs::path& name : fs::relative(folder, top)) {
    if (name == ".") continue;
    way /= name;
    walk.stack.Enter(name.string());
    walk.AddRulesOf(way);
  }
  walk.Folder(folder, "");
  std::fwrite(walk.out.data(), 1, walk.out.size(), stdout);
  return 0;
}
