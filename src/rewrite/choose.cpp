#include "rewrite/choose.h"

#include <algorithm>

#include "scan/scan.h"

namespace png2jpg {

Chooser::Chooser(Folder& referring, Folder* root, std::string base_url)
    : referring_(referring), root_(root), base_url_(std::move(base_url)) {}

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
    for (std::size_t done = 0; done < read.size();) {
      const std::size_t got =
          file.ReadAt(from + done, read.data() + done, read.size() - done);
      if (got == 0) return false;  // ended early: the pass finds out itself
      done += got;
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
      } else if (root_->HoldsRegularFile(jpg)) {
        return true;
      }
      break;
    case Reference::Kind::kRelative:
      if (referring_.HoldsRegularFile(jpg) ||
          (root_ != nullptr && root_->HoldsRegularFile(jpg))) {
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
