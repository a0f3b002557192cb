#include "rewrite/choose.h"

#include <algorithm>

#include "scan/scan.h"

namespace png2jpg {

std::string WithinRoot(const std::vector<std::string>& below,
                       std::string_view name) {
  std::vector<std::string_view> parts(below.begin(), below.end());
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

std::optional<std::vector<std::string>> FoldersBelow(std::string_view root,
                                                     std::string_view folder) {
  if (!folder.starts_with(root)) return std::nullopt;
  std::string_view rest = folder.substr(root.size());
  std::vector<std::string> below;
  if (rest.empty()) return below;
  // The separator the walk joined its paths with, unless the root's path
  // ends with one.
  const char separator =
      !root.empty() && (root.back() == '/' || root.back() == '\\')
          ? root.back()
          : rest.front();
  if (separator != '/' && separator != '\\') return std::nullopt;
  if (rest.front() == separator) rest.remove_prefix(1);
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(separator, start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) below.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return below;
}

Chooser::Chooser(Folder& referring, Folder* root, std::string base_url)
    : referring_(referring),
      root_(root),
      below_root_(root != nullptr ? FoldersBelow(root->path(), referring.path())
                                  : std::nullopt),
      base_url_(std::move(base_url)) {}

void Chooser::Leave(std::uint64_t line, std::string name, std::string reason) {
  ++left_total_;
  if (lefts_.size() < kMostKept) {
    lefts_.push_back({line, std::move(name), std::move(reason)});
  }
}

bool Chooser::Choose(File& file, std::uint64_t position, std::uint64_t length,
                     std::uint64_t line, std::span<const char> window,
                     std::uint64_t window_offset) {
  // The bytes before the '.', as far back as a name may reach, and the one
  // after the 'g': from the piece just read where it holds them, else read
  // again from the file.
  const std::uint64_t from =
      position > kLongestName + 1 ? position - kLongestName - 1 : 0;
  const std::uint64_t to = std::min(position + 5, length);
  std::string read;
  std::string_view bytes;
  if (from >= window_offset && to <= window_offset + window.size()) {
    bytes = std::string_view(window.data() + (from - window_offset),
                             static_cast<std::size_t>(to - from));
  } else {
    read.resize(static_cast<std::size_t>(to - from));
    // A file that ended early: the pass finds out itself.
    if (ReadFull(file, from, read.data(), read.size()) < read.size()) {
      return false;
    }
    bytes = read;
  }
  const auto at = static_cast<std::size_t>(position - from);
  const std::string_view all = bytes;
  const Reference reference =
      ReferenceAt(all.substr(0, at), all.substr(at + 4), from == 0, base_url_);
  if (reference.kind == Reference::Kind::kNone) return false;
  // The name of the .jpg: the occurrence's letters changed in their case.
  const char jpg_end[] = {bytes[at], static_cast<char>(bytes[at + 1] ^ kToJ),
                          static_cast<char>(bytes[at + 2] ^ kToP),
                          bytes[at + 3]};
  const std::string jpg = reference.name + std::string(jpg_end, sizeof jpg_end);
  std::string reason;  // why it is left; empty: its .jpg is not there
  switch (reference.kind) {
    case Reference::Kind::kOtherServer:
      reason = "another server";
      break;
    case Reference::Kind::kTemplate:
      reason = "unresolved: template";
      break;
    case Reference::Kind::kRooted:
      if (root_ == nullptr) {
        reason = "unresolved: no root";
      } else if (root_->HoldsRegularFile(WithinRoot({}, jpg))) {
        return true;
      }
      break;
    case Reference::Kind::kRelative:
      if (below_root_ ? root_->HoldsRegularFile(WithinRoot(*below_root_, jpg))
                      : referring_.HoldsRegularFile(jpg)) {
        return true;
      }
      // Scripts and data name paths from the root, too.
      if (root_ != nullptr && root_->HoldsRegularFile(WithinRoot({}, jpg))) {
        return true;
      }
      break;
    case Reference::Kind::kNone:
      break;
  }
  if (reporting_) {
    const bool rooted = reference.kind == Reference::Kind::kRooted;
    Leave(
        line,
        (rooted ? "/" : "") + reference.name + std::string(bytes.substr(at, 4)),
        reason.empty() ? "no " + jpg : reason);
  }
  return false;
}

}  // namespace png2jpg
