// Prints the diff of each path given on standard output, as the run's
// --diff will: a folder is walked (depth first, in byte order of names,
// dot entries and links left out, as the run's walk does), a file is
// taken as named. For the end-to-end tests of the diff until the run
// prints it itself.
//
//   diff_driver [-i] [-e] [--root DIR] [--base-url URL] [--color] PATH...
//
// Standard error gets "N changes" at the end; a failure is told there and
// ends the driver with status 1.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "os/dir.h"
#include "os/stream.h"
#include "rewrite/diff.h"

namespace png2jpg {
namespace {

struct Driver {
  Rules rules;
  Color color = Color::kNever;
  std::unique_ptr<Stream> out = StandardOutput();
  std::uint64_t changed = 0;

  void Walk(Folder& folder) {
    for (const Entry& entry : folder.Entries()) {
      if (entry.hidden) continue;
      if (entry.kind == EntryKind::kFile) {
        changed +=
            DiffFoundFile(folder, entry.name, rules, color, *out).changed;
      } else if (entry.kind == EntryKind::kFolder) {
        Walk(*folder.OpenFolder(entry.name));
      }
    }
  }

  void Take(const std::string& path) {
    if (!IsFolder(path)) {
      changed += DiffFile(path, rules, color, *out).changed;
      return;
    }
    const std::unique_ptr<Folder> folder = OpenFolder(path);
    // Without a root of its own, the folder walked is the site's root.
    Folder* const given = rules.root;
    if (given == nullptr) rules.root = folder.get();
    Walk(*folder);
    rules.root = given;
  }
};

int Main(int argc, char** argv) {
  Driver driver;
  std::unique_ptr<Folder> root;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-i") {
      driver.rules.letter_case = Case::kAny;
    } else if (arg == "-e") {
      driver.rules.only_existing = true;
    } else if (arg == "--color") {
      driver.color = Color::kAlways;
    } else if (arg == "--root" && i + 1 < argc) {
      root = OpenFolder(argv[++i]);
      driver.rules.root = root.get();
    } else if (arg == "--base-url" && i + 1 < argc) {
      driver.rules.base_url = argv[++i];
    } else {
      paths.push_back(arg);
    }
  }
  for (const std::string& path : paths) driver.Take(path);
  std::fprintf(stderr, "%llu changes\n",
               static_cast<unsigned long long>(driver.changed));
  return 0;
}

}  // namespace
}  // namespace png2jpg

int main(int argc, char** argv) {
  // The driver's one guarded block, as the run has its trap.
  try {
    return png2jpg::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "diff_driver: %s\n", failure.what());
    return 1;
  }
}
