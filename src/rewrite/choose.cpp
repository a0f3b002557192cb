#include "rewrite/choose.h"

#include <algorithm>

#include "scan/scan.h"

namespace png2jpg {

bool Existence::RegularFile(Folder& folder, const ObjectId& folder_id,
                            const std::string& relative) {
  const auto key =
      std::pair(std::pair(folder_id.device, folder_id.object), relative);
  {
    const std::lock_guard lock(mutex_);
    const auto known = known_.find(key);
    if (known != known_.end()) return known->second;
  }
  // Asked outside the lock; two threads asking at once get the same answer.
  const bool exists = folder.HoldsRegularFile(relative);
  const std::lock_guard lock(mutex_);
  return known_.emplace(key, exists).first->second;
}

Chooser::Chooser(Folder& referring, Folder* root, std::string base_url,
                 Existence& existence)
    : referring_(referring),
      referring_id_(referring.Id()),
      root_(root),
      root_id_(root != nullptr ? root->Id() : ObjectId{}),
      base_url_(std::move(base_url)),
      existence_(existence) {}

bool Chooser::Exists(Folder& folder, const ObjectId& id,
                     const std::string& name) {
  return existence_.RegularFile(folder, id, name);
}

void Chooser::Leave(std::uint64_t line, std::string name, std::string reason) {
  if (!reporting_) return;
  ++left_total_;
  if (lefts_.size() < kMostKept) {
    lefts_.push_back({line, std::move(name), std::move(reason)});
  }
}

bool Chooser::Choose(File& file, std::uint64_t position, std::uint64_t length,
                     std::uint64_t line) {
  // The bytes before the '.', as far back as a name may reach, and the one
  // after the 'g'.
  const std::uint64_t from =
      position > kLongestName + 1 ? position - kLongestName - 1 : 0;
  const std::uint64_t to = std::min(position + 5, length);
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t got =
        file.ReadAt(from + done, bytes.data() + done, bytes.size() - done);
    if (got == 0) return false;  // ended early: the pass finds out itself
    done += got;
  }
  const auto at = static_cast<std::size_t>(position - from);
  const std::string_view all(bytes);
  const Reference reference =
      ReferenceAt(all.substr(0, at), all.substr(at + 4), from == 0, base_url_);
  if (reference.kind == Reference::Kind::kNone) return false;
  // The name of the .jpg: the occurrence's letters changed in their case.
  std::string occurrence = bytes.substr(at, 4);
  occurrence[1] = static_cast<char>(occurrence[1] ^ kToJ);
  occurrence[2] = static_cast<char>(occurrence[2] ^ kToP);
  const std::string png = reference.name + bytes.substr(at, 4);
  const std::string jpg = reference.name + occurrence;
  switch (reference.kind) {
    case Reference::Kind::kOtherServer:
      Leave(line, png, "another server");
      return false;
    case Reference::Kind::kTemplate:
      Leave(line, png, "unresolved: template");
      return false;
    case Reference::Kind::kRooted:
      if (root_ == nullptr) {
        Leave(line, "/" + png, "unresolved: no root");
        return false;
      }
      if (Exists(*root_, root_id_, jpg)) return true;
      Leave(line, "/" + png, "no " + jpg);
      return false;
    case Reference::Kind::kRelative:
      if (Exists(referring_, referring_id_, jpg)) return true;
      if (root_ != nullptr && Exists(*root_, root_id_, jpg)) return true;
      Leave(line, png, "no " + jpg);
      return false;
    case Reference::Kind::kNone:
      break;
  }
  return false;
}

}  // namespace png2jpg
