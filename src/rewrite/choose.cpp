#include "rewrite/choose.h"

#include <algorithm>

#include "scan/scan.h"

namespace png2jpg {
namespace {

// FNV-1a, over what a choice was made on.
std::uint64_t Digest(Reference::Kind kind, std::string_view name,
                     std::string_view occurrence) {
  std::uint64_t digest = 0xcbf29ce484222325;
  const auto add = [&](std::string_view bytes) {
    for (const char c : bytes) {
      digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    }
  };
  add({reinterpret_cast<const char*>(&kind), sizeof kind});
  add(name);
  add(occurrence);
  return digest;
}

// The parts of `path` between any of `separators`, empty ones left out.
std::vector<std::string_view> Parts(std::string_view path,
                                    std::string_view separators) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string WithinRoot(const std::vector<std::string>& below,
                       std::string_view name, std::string_view separators) {
  // Made in place, one part after the other: a part holds no separator, so
  // ".." takes away what follows the last '/'.
  std::string path;
  const auto add = [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      const std::size_t slash = path.rfind('/');
      path.erase(slash == std::string::npos ? 0 : slash);
      return;
    }
    if (!path.empty()) path += '/';
    path += part;
  };
  for (const std::string& part : below) {
    if (!path.empty()) path += '/';
    path += part;
  }
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = name.size();
    add(name.substr(start, end - start));
    start = end + 1;
  }
  return path;
}

std::optional<std::vector<std::string>> FoldersBelow(
    std::string_view root, std::string_view folder,
    std::string_view separators) {
  if (!folder.starts_with(root)) return std::nullopt;
  const std::string_view rest = folder.substr(root.size());
  const auto separates = [&](char c) {
    return separators.find(c) != std::string_view::npos;
  };
  // "site" is no folder below "sitemap", nor, where a backslash is a
  // character of a name, below "site\sub".
  if (!rest.empty() && !separates(rest.front()) &&
      (root.empty() || !separates(root.back()))) {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = Parts(rest, separators);
  return std::vector<std::string>(parts.begin(), parts.end());
}

namespace {

// The names of an absolute path, '/' or the system's separators between.
std::vector<std::string> NamesOf(std::string_view absolute) {
  std::optional<std::vector<std::string>> names =
      FoldersBelow("", absolute, PathSeparators());
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace

void PlannedFiles::Add(std::string_view folder, std::string_view name) {
  paths_.insert(WithinRoot(NamesOf(folder), name, PathSeparators()));
}

void Chooser::CountAsExisting(const PlannedFiles& planned) {
  if (planned.empty()) return;
  referring_names_ = NamesOf(AbsolutePath(referring_.path()));
  if (root_ != nullptr) root_names_ = NamesOf(AbsolutePath(root_->path()));
  planned_ = &planned;
}

bool Chooser::Planned(const std::vector<std::string>& base,
                      const std::vector<std::string>& below,
                      const std::string& name) const {
  if (planned_ == nullptr) return false;
  std::vector<std::string> from = base;
  from.insert(from.end(), below.begin(), below.end());
  return planned_->Holds(WithinRoot(from, name, PathSeparators()));
}

Chooser::Chooser(Folder& referring, Folder* root, std::string base_url)
    : referring_(referring),
      root_(root),
      below_root_(root != nullptr ? FoldersBelow(root->path(), referring.path(),
                                                 PathSeparators())
                                  : std::nullopt),
      base_url_(std::move(base_url)) {}

bool Chooser::FoundFromRoot(const std::vector<std::string>& below,
                            const std::string& name) const {
  return root_->HoldsRegularFile(WithinRoot(below, name, PathSeparators()),
                                 Folder::Reach::kWithin);
}

void Chooser::Leave(std::uint64_t line, std::string name, std::string reason) {
  ++left_total_;
  if (lefts_.size() < kMostKept) {
    lefts_.push_back({line, std::move(name), std::move(reason)});
  }
}

std::optional<std::uint64_t> Chooser::Choose(File& file, std::uint64_t position,
                                             std::uint64_t length,
                                             std::uint64_t line,
                                             std::span<const char> window,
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
      return std::nullopt;
    }
    bytes = read;
  }
  return ChooseIn(bytes, static_cast<std::size_t>(position - from), from == 0,
                  line);
}

std::optional<std::uint64_t> Chooser::ChooseIn(std::string_view bytes,
                                               std::size_t at, bool at_start,
                                               std::uint64_t line) {
  const std::string_view all = bytes;
  const Reference reference =
      ReferenceAt(all.substr(0, at), all.substr(at + 4), at_start, base_url_);
  if (reference.kind == Reference::Kind::kNone) return std::nullopt;
  // The name of the .jpg: the occurrence's letters changed in their case.
  const char jpg_end[] = {bytes[at], static_cast<char>(bytes[at + 1] ^ kToJ),
                          static_cast<char>(bytes[at + 2] ^ kToP),
                          bytes[at + 3]};
  const std::string jpg = reference.name + std::string(jpg_end, sizeof jpg_end);
  const std::uint64_t chosen =
      Digest(reference.kind, reference.name, bytes.substr(at, 4));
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
      } else if (FoundFromRoot({}, jpg) || Planned(root_names_, {}, jpg)) {
        return chosen;
      }
      break;
    case Reference::Kind::kRelative:
      if (below_root_
              ? FoundFromRoot(*below_root_, jpg) ||
                    Planned(root_names_, *below_root_, jpg)
              : referring_.HoldsRegularFile(jpg, Folder::Reach::kAnywhere) ||
                    Planned(referring_names_, {}, jpg)) {
        return chosen;
      }
      // Scripts and data name paths from the root, too.
      if (root_ != nullptr &&
          (FoundFromRoot({}, jpg) || Planned(root_names_, {}, jpg))) {
        return chosen;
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
  return std::nullopt;
}

}  // namespace png2jpg
