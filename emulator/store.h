// The account's content: a folder on disk, stable identifiers, uploads in progress
// and file locks. Every method takes the store's lock itself.
#pragma once

#include <utility>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util.h"

namespace hvemu {

namespace fs = std::filesystem;

// A refusal: HTTP status and a short reply text.
struct Fail {
  int status;
  std::string message;
};
template <typename T>
using Res = std::expected<T, Fail>;

struct Item {
  std::string id;
  std::string rel;  // path below the root, "" for the root itself
  std::string name;
  std::string parentId;
  bool folder = false;
  int64_t size = 0;
  Clock::time_point modified{};
};

nlohmann::ordered_json ItemJson(const Item& item);

struct Upload {
  std::string id;
  std::string fileName;
  std::string parentId;
  int64_t fileSize = 0;
  std::string modified;
  int conflictHandling = 0;
  std::string resultId;  // set once the file is in place
};

struct Lock {
  std::string lockId;
  std::string fileId;
  std::string owner;
  Clock::time_point created;
  Clock::time_point expires;
};
nlohmann::ordered_json LockJson(const Lock& lock);

class Store {
 public:
  explicit Store(fs::path root);

  const fs::path& Root() const { return root_; }
  fs::path StateDir() const { return root_ / ".hvemu"; }

  Item RootItem();
  Res<Item> ById(const std::string& id);
  Res<Item> ByPath(const std::string& slashPath);  // "/" is the root
  Res<std::vector<Item>> List(const std::string& folderId);
  Res<int64_t> SizeOf(const std::string& id);
  int64_t Used();

  Res<std::pair<Item, bool>> CreateFolder(const std::string& parentId, const std::string& name);  // bool: created
  Res<Item> WriteSmallFile(const std::string& parentId, const std::string& name, const std::string& content,
                           bool replace, std::optional<Clock::time_point> modified);
  Res<Item> Move(const std::string& id, const std::string& parentId, const std::string& name, int mode);
  Res<Item> Copy(const std::string& id, const std::string& parentId, const std::string& name, int mode);
  Res<void> Delete(const std::string& id);

  // An entry no disk could hold (a hostile name such as "..", "x/y" or one with
  // control characters), kept in memory, listed in parentId and downloadable;
  // parentId may be another injected folder. Gone after a restart.
  Res<Item> Inject(const std::string& parentId, const std::string& name, bool folder, const std::string& content,
                   std::optional<Clock::time_point> modified);

  // Opens a file for download; returns its descriptor (caller closes) and size.
  Res<std::pair<int, int64_t>> OpenForRead(const std::string& id);

  // Resumable uploads.
  Res<Upload> StartUpload(Upload meta, int64_t quotaAvailable);
  Res<Upload> GetUpload(const std::string& uploadId);
  fs::path UploadData(const std::string& uploadId) const;
  int64_t Received(const std::string& uploadId) const;
  std::mutex& UploadMutex(const std::string& uploadId);  // serialises the chunks of one upload
  Res<std::pair<Item, bool>> FinishUpload(const std::string& uploadId);  // bool: created new

  // Locks.
  Res<Lock> CreateLock(const std::string& fileId, const std::string& owner);
  Res<Lock> GetLock(const std::string& fileId);
  Res<Lock> RefreshLock(const std::string& fileId, const std::string& lockId);
  Res<void> DeleteLock(const std::string& fileId, const std::string& lockId);

 private:
  Res<std::pair<std::string, std::string>> TransferPaths(const std::string& id, const std::string& parentId,
                                                        const std::string& name, const char* verb);
  fs::path Abs(const std::string& rel) const;
  bool Inside(const fs::path& p) const;
  std::string IdFor(const std::string& rel);
  Res<std::string> RelOf(const std::string& id);
  Res<std::string> FolderRel(const std::string& id);
  Item Describe(const std::string& rel, const fs::directory_entry* entry = nullptr);
  void ForgetTree(const std::string& rel);
  void RenameTree(const std::string& from, const std::string& to);
  Res<void> ClearTarget(const std::string& targetRel, int mode, const std::string& selfRel);
  void SaveIds();
  const Item* FindInjected(const std::string& id) const;
  std::vector<Item> InjectedChildren(const std::string& parentId) const;
  void DropInjected(const std::string& id);
  void DropOrphans();
  void SaveUpload(const Upload& up);
  Res<Upload> LoadUpload(const std::string& uploadId);

  fs::path root_;
  fs::path canonicalRoot_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> relById_;
  std::unordered_map<std::string, std::string> idByRel_;
  // Changes to the identifier map not yet on disk, as journal lines; the map is
  // rewritten whole only when the journal has grown as large as the map, so
  // saving stays cheap per change however many items the account holds.
  std::vector<std::string> pending_;
  std::size_t journalLines_ = 0;
  void Note(const char* op, const std::string& id, const std::string& rel = {});
  std::map<std::string, Lock> locks_;  // by file id
  std::map<std::string, std::unique_ptr<std::mutex>> uploadMutexes_;
  std::map<std::string, Item> injected_;  // by id; files keep their bytes in InjectedData(id)
  fs::path InjectedData(const std::string& id) const { return StateDir() / "injected" / id; }
};

}  // namespace hvemu
