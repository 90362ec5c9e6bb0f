#pragma once
// The records in which the storage service describes files, folders, root
// folders, account storage and locks, with their JSON forms. JSON is written with
// every key present in a fixed order; it is read with keys matched exactly or
// else without regard to case, unknown keys ignored and absent keys left empty.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::api {

// One remote file or folder. The file manager fills the same record for local
// entries, with the full path as Id.
struct FileItem {
  std::string Id;
  std::string Name;
  std::int64_t Size = 0;
  std::string Created;
  std::string Modified;  // RFC 3339
  std::string ParentID;
  std::int64_t Flags = 0;  // bit 0 marks a folder
  bool IsFolder = false;

  bool operator==(const FileItem&) const = default;
};

struct ListResponse {
  std::vector<FileItem> Files;
};

// One top-level folder of the account. Type is carried, not interpreted.
struct RootFolder {
  std::string Id;
  std::string Name;
  std::string Type;

  bool operator==(const RootFolder&) const = default;
};

// Byte counts: Size is the quota.
struct AccountStorage {
  std::int64_t Size = 0;
  std::int64_t Available = 0;
  std::int64_t Used = 0;
};

// The description of a file to be created.
struct FileMetadata {
  std::string FileName;
  std::string ParentID;
  std::int64_t FileSize = 0;
  std::string Modified;  // RFC 3339 UTC, three fractional digits, Z
  int ConflictHandling = 1;
};

// A lock as the service describes it; only Id and Owner are interpreted.
struct FileLock {
  std::string Id;       // "lockId"
  std::string FileId;
  std::string Owner;
  std::string Created;
  std::string Expires;  // "expire"

  bool operator==(const FileLock&) const = default;
};

std::string ToJson(const FileItem& item);
std::string ToJson(const ListResponse& list);
std::string ToJson(const RootFolder& folder);
std::string ToJson(const AccountStorage& storage);
std::string ToJson(const FileMetadata& meta);
std::string ToJson(const FileLock& lock);

// Each fails when the text is not JSON or is not an object (an array for the
// root-folder list) or a member has the wrong type.
Result<FileItem> ParseFileItem(std::string_view json);
Result<ListResponse> ParseListResponse(std::string_view json);
Result<std::vector<RootFolder>> ParseRootFolders(std::string_view json);
Result<AccountStorage> ParseAccountStorage(std::string_view json);
Result<FileLock> ParseFileLock(std::string_view json);

}  // namespace hv::api
