#include "app/walk.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "os/dir.h"
#include "rewrite/rewrite.h"

namespace png2jpg {
namespace {

// `way_down`: the folders from the one named to this one, this one last.
void Walk(Folder& folder, const std::vector<ObjectId>& way_down, Trap& trap) {
  std::vector<Entry> entries;
  trap([&] { entries = folder.Entries(); });
  for (const Entry& entry : entries) {
    if (entry.hidden) continue;
    if (entry.kind == EntryKind::kFile) {
      trap([&] { RewriteFoundFile(folder, entry.name); });
    } else if (entry.kind == EntryKind::kFolder) {
      trap([&] {
        const std::unique_ptr<Folder> inner = folder.OpenFolder(entry.name);
        const ObjectId id = inner->Id();
        if (std::find(way_down.begin(), way_down.end(), id) != way_down.end()) {
          return;
        }
        std::vector<ObjectId> deeper = way_down;
        deeper.push_back(id);
        Walk(*inner, deeper, trap);
      });
    }
  }
}

}  // namespace

void WalkFolder(const std::string& path, Trap& trap) {
  trap([&] {
    const std::unique_ptr<Folder> folder = OpenFolder(path);
    Walk(*folder, {folder->Id()}, trap);
  });
}

}  // namespace png2jpg
