/*
 * Caches remote folder listings by folder id: Get lists a folder once through the service and
 * hands back the cached vector, and Put edits that cached vector so later Gets see the walk's own
 * changes.
 */
#include "ops/listings.h"

#include "api/client.h"

namespace hv::ops {

Result<const std::vector<api::FileItem>*> FolderListings::Get(const std::string& folderId) {
  auto it = folders_.find(folderId);
  if (it == folders_.end()) {
    auto listed = api::ListFiles(apiUrl_, token_, folderId);
    if (!listed) return Fail(listed.error());
    it = folders_.emplace(folderId, std::move(*listed)).first;
  }
  return &it->second;
}

void FolderListings::Put(const std::string& folderId, const api::FileItem& item) {
  auto it = folders_.find(folderId);
  // A folder not yet listed gets nothing stored, so its first Get lists it whole.
  if (it == folders_.end()) return;
  for (auto& existing : it->second) {
    if (existing.Name == item.Name) {
      existing = item;
      return;
    }
  }
  it->second.push_back(item);
}

}  // namespace hv::ops
