#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace png2jpg {

/// A name's hash, and its comparison, asked of a string or of a view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>()(name);
  }
};
using Names = std::unordered_set<std::string, NameHash, std::equal_to<>>;

/// The names of the regular files in the folders asked about, each folder
/// listed once, the first time any thread asks, and kept as long as this
/// lives (Folder::HoldsRegularFile). Safe to ask from several threads.
class Listings {
 public:
  /// Whether `name` is among the files that `read` lists in `folder`.
  /// Where another thread is reading that folder meanwhile, waits for its
  /// listing rather than read the same folder at once, which the system
  /// does one entry at a time under the folder's own lock.
  template <typename Read>
  bool Holds(std::string_view folder, std::string_view name, const Read& read) {
    Listed* const listed = Of(folder);
    // Once read, asked with no more than a load.
    if (!listed->read.load(std::memory_order_acquire)) {
      std::call_once(listed->once, [&] {
        listed->names = read(std::string(folder));
        listed->read.store(true, std::memory_order_release);
      });
    }
    return listed->names.find(name) != listed->names.end();
  }

 private:
  struct Listed {
    std::once_flag once;
    std::atomic<bool> read = false;
    Names names;
  };

  // A thread's last few folders asked about, of any Listings: these are
  // told by their serial number, never used again by another, so that one
  // gone since is never taken for one made later.
  // No member initializers: these live in a static array, zeroed.
  struct Recent {
    std::uint64_t serial;  // 0: none yet
    std::string folder;
    Listed* listed;
  };
  static constexpr std::size_t kRecent = 4;

  // The folder's listing, made empty where there is none yet. This
  // thread's last questions first: no lock that every thread takes.
  Listed* Of(std::string_view folder) {
    for (const Recent& recent : recent_) {
      if (recent.serial == serial_ && recent.folder == folder) {
        return recent.listed;
      }
    }
    Listed* listed = nullptr;
    {
      const std::shared_lock lock(mutex_);
      const auto found = listed_.find(folder);
      if (found != listed_.end()) listed = found->second.get();
    }
    if (listed == nullptr) {
      const std::unique_lock lock(mutex_);
      std::unique_ptr<Listed>& room = listed_[std::string(folder)];
      if (room == nullptr) room = std::make_unique<Listed>();
      listed = room.get();
    }
    recent_[next_recent_++ % kRecent] = {serial_, std::string(folder), listed};
    return listed;
  }

  inline static std::atomic<std::uint64_t> serials_ = 0;
  inline static thread_local Recent recent_[kRecent];
  inline static thread_local std::size_t next_recent_ = 0;

  const std::uint64_t serial_ = ++serials_;  // never 0
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Listed>, NameHash,
                     std::equal_to<>>
      listed_;
};

}  // namespace png2jpg
