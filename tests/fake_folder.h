#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fake_file.h"
#include "os/dir.h"

namespace png2jpg {

/// A tree of folders held in memory, whose files are FakeFiles: a folder
/// can be told to fail to list itself or to open a subfolder, and a folder
/// can be entered again from below it, as through a bind mount, or moved
/// while a walk is in it. Build the tree first, then walk it; the walk may
/// open its files from several threads, each file from one. It counts the
/// folders the walk has open at once.
class FakeFolder final : public Folder {
 public:
  explicit FakeFolder(std::string path) : node_(NewNode(std::move(path))) {}

  /// Adds the file `name`, and returns it, to look at or to make fail.
  /// `hidden` marks it hidden as Windows does; a name that begins with "."
  /// is hidden anyway.
  FakeFile& AddFile(const std::string& name, std::string content,
                    bool hidden = false) {
    auto file = std::make_shared<FakeFile>(std::move(content));
    FakeFile& added = *file;
    node_->items[name] = {EntryKind::kFile, hidden, std::move(file), {}, {}};
    return added;
  }

  /// Adds the subfolder `name`, and returns it, to fill.
  FakeFolder AddFolder(const std::string& name, bool hidden = false) {
    auto inner = NewNode(PathOf(name));
    inner->parent = node_;
    node_->items[name] = {EntryKind::kFolder, hidden, nullptr, inner, {}};
    return FakeFolder(inner);
  }

  /// From now on its ".." is `folder`, as when it was moved there after the
  /// walk had listed the folder that held it and entered it.
  void MoveInto(const FakeFolder& folder) { node_->parent = folder.node_; }

  /// Runs `act` once, just before its ".." is first opened, as another
  /// program might move it then, or put a folder in another's place.
  void BeforeOpenParent(std::function<void()> act) {
    node_->before_open_parent = std::move(act);
  }

  /// The most folders that OpenFolder and OpenParent gave that were open
  /// at once, since the last call.
  static int TakeMostOpen() { return most_open_.exchange(open_now_); }

  /// Adds the subfolder `name` that is `folder` reached again.
  void AddFolderAgain(const std::string& name, const FakeFolder& folder) {
    node_->items[name] = {EntryKind::kFolder, false, nullptr, {}, folder.node_};
  }

  /// Adds `name`, neither a file nor a folder (a symbolic link, a device).
  void AddOther(const std::string& name) {
    node_->items[name] = {EntryKind::kOther, false, nullptr, {}, {}};
  }

  /// Its listing fails from now on.
  void FailEntries() { node_->fail_entries = true; }

  /// Opening its subfolder `name` fails from now on.
  void FailOpen(const std::string& name) { node_->fail_open.insert(name); }

  const std::string& path() const override { return node_->path; }

  std::string PathOf(const std::string& name) const override {
    return node_->path + '/' + name;
  }

  ObjectId Id() override { return node_->id; }

  std::vector<Entry> Entries() override {
    if (node_->fail_entries) Fail();
    std::vector<Entry> entries;
    // Hidden, as the system's folders tell it, by a leading "." or by the
    // mark (Windows' attributes).
    for (const auto& [name, item] : node_->items)
      entries.push_back({name, item.kind, item.hidden || name.front() == '.'});
    return entries;
  }

  std::unique_ptr<Folder> OpenFolder(const std::string& name) override {
    if (node_->fail_open.count(name) != 0) Fail();
    const Item& item = Find(name);
    std::shared_ptr<Node> inner = item.Inner();
    if (inner == nullptr) Fail();
    return OpenNode(std::move(inner));
  }

  std::optional<EntryKind> KindOfEntry(const std::string& name) override {
    const auto item = node_->items.find(name);
    if (item == node_->items.end()) return std::nullopt;
    return item->second.kind;
  }

  std::unique_ptr<File> OpenForReading(const std::string& name) override {
    const Item& item = Find(name);
    if (item.file == nullptr) Fail();
    return std::make_unique<Opened>(item.file);
  }

  void CheckMayWrite(const std::string& name) override {
    if (Find(name).file == nullptr) Fail();
  }

  bool HoldsRegularFile(const std::string& relative, Reach /*reach*/) override {
    std::shared_ptr<const Node> node = node_;
    std::size_t at = 0;
    for (;;) {
      const std::size_t slash = relative.find('/', at);
      const std::string part = relative.substr(at, slash - at);
      const auto item = node->items.find(part);
      if (slash == std::string::npos) {
        return item != node->items.end() && item->second.file != nullptr;
      }
      if (part != ".") {
        if (item == node->items.end() || item->second.Inner() == nullptr) {
          return false;
        }
        node = item->second.Inner();
      }
      at = slash + 1;
    }
  }

  std::unique_ptr<File> ReopenForUpdate(const std::string& name,
                                        const ObjectId& expected) override {
    std::unique_ptr<File> file = OpenForReading(name);
    if (!(file->Id() == expected)) Fail();
    return file;
  }

  std::unique_ptr<Folder> OpenParent(const std::string& /*path*/,
                                     const ObjectId& expected) override {
    if (node_->before_open_parent) {
      std::exchange(node_->before_open_parent, nullptr)();
    }
    std::shared_ptr<Node> parent = node_->parent.lock();
    if (parent == nullptr || !(parent->id == expected)) Fail();
    return OpenNode(std::move(parent));
  }

  std::unique_ptr<Folder> ReopenFolder(const std::string& name,
                                       const ObjectId& expected) override {
    std::unique_ptr<Folder> folder = OpenFolder(name);
    if (!(folder->Id() == expected)) Fail();
    return folder;
  }

 private:
  struct Node;
  struct Item {
    EntryKind kind;
    bool hidden;
    std::shared_ptr<FakeFile> file;
    std::shared_ptr<Node> folder;
    std::weak_ptr<Node> again;  // not owned: it may be above this one

    std::shared_ptr<Node> Inner() const {
      return folder != nullptr ? folder : again.lock();
    }
  };
  struct Node {
    std::string path;
    ObjectId id;
    std::map<std::string, Item> items;  // in byte order of their names
    bool fail_entries = false;
    std::set<std::string> fail_open;
    std::weak_ptr<Node> parent;  // what its ".." is
    std::function<void()> before_open_parent;
  };

  // One open of a file of the tree.
  class Opened final : public File {
   public:
    explicit Opened(std::shared_ptr<FakeFile> file) : file_(std::move(file)) {}
    const std::string& path() const override { return file_->path(); }
    ObjectId Id() override { return file_->Id(); }
    std::uint64_t Length() override { return file_->Length(); }
    std::size_t ReadAt(std::uint64_t at, char* data,
                       std::size_t size) override {
      return file_->ReadAt(at, data, size);
    }
    std::size_t WriteAt(std::uint64_t at, const char* data,
                        std::size_t size) override {
      return file_->WriteAt(at, data, size);
    }
    void CheckWritableUpTo(std::uint64_t end) override {
      file_->CheckWritableUpTo(end);
    }
    std::uint64_t BlockSize() override { return file_->BlockSize(); }
    bool TryHoldExclusive() override { return file_->TryHoldExclusive(); }
    bool HoldsExclusive() override { return file_->HoldsExclusive(); }
    void ReleaseExclusive() override { file_->ReleaseExclusive(); }
    void CheckHoldKept() override { file_->CheckHoldKept(); }
    std::uint64_t Links() override { return file_->Links(); }
    void StartSync() override { file_->StartSync(); }
    void Sync() override { file_->Sync(); }
    void MarkModified() override { file_->MarkModified(); }
    std::int64_t ModifiedTime() override { return file_->ModifiedTime(); }
    void SetModifiedTime(std::int64_t nanoseconds) override {
      file_->SetModifiedTime(nanoseconds);
    }
    void Close() override { file_->Close(); }

   private:
    std::shared_ptr<FakeFile> file_;
  };

  explicit FakeFolder(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  // A folder opened, counted while it is open.
  static std::unique_ptr<Folder> OpenNode(std::shared_ptr<Node> node) {
    std::unique_ptr<FakeFolder> folder(new FakeFolder(std::move(node)));
    const int now = ++open_now_;
    int most = most_open_;
    while (most < now && !most_open_.compare_exchange_weak(most, now)) {
    }
    folder->counted_ =
        std::shared_ptr<void>(nullptr, [](void*) { --open_now_; });
    return folder;
  }

  static std::shared_ptr<Node> NewNode(std::string path) {
    static std::uint64_t folders = 0;
    auto node = std::make_shared<Node>();
    node->path = std::move(path);
    node->id = {2, ++folders};
    return node;
  }

  const Item& Find(const std::string& name) const {
    const auto item = node_->items.find(name);
    if (item == node_->items.end()) {
      throw std::system_error(
          std::make_error_code(std::errc::no_such_file_or_directory),
          "fake(" + PathOf(name) + ")");
    }
    return item->second;
  }

  [[noreturn]] void Fail() const {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "fake(" + node_->path + ")");
  }

  std::shared_ptr<Node> node_;
  std::shared_ptr<void> counted_;  // for one that was opened
  inline static std::atomic<int> open_now_ = 0;
  inline static std::atomic<int> most_open_ = 0;
};

}  // namespace png2jpg
