#pragma once
// The listings of the remote folders a walk writes into, each read once per walk
// and kept up to date as the walk creates things in them, so checking every file
// of a large folder for a clash costs one listing, not one per file.
#include <map>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace hv::ops {

class FolderListings {
 public:
  FolderListings(std::string apiUrl, std::string token)
      : apiUrl_(std::move(apiUrl)), token_(std::move(token)) {}

  // The folder's entries, listed on first use. A failed listing is not kept,
  // so the next question asks the service again.
  Result<const std::vector<api::FileItem>*> Get(const std::string& folderId);

  // Records an item the walk created or replaced in a folder already listed
  // (an entry of exactly the same name is replaced).
  void Put(const std::string& folderId, const api::FileItem& item);

 private:
  std::string apiUrl_;
  std::string token_;
  std::map<std::string, std::vector<api::FileItem>> folders_;
};

}  // namespace hv::ops
