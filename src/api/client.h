#pragma once
// The storage service client. Every operation takes the API base URL (ending in
// "/v4.3") and the access token as plain arguments, makes its own requests and
// keeps no state, so any of them may run on several threads at once. Error texts
// are the ones a user sees.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/progress.h"
#include "api/records.h"
#include "base/error.h"

namespace hv::api {

// --- Queries -----------------------------------------------------------------

// Lists a folder: an identifier, an absolute path (starting with "/") or "root".
// Every entry, in the service's name order: pages of 1000 are read until one
// comes back short.
Result<std::vector<FileItem>> ListFiles(const std::string& apiUrl, const std::string& token,
                                        const std::string& folder);
// The account's top-level folders; a 404 reply is an empty list.
Result<std::vector<RootFolder>> GetRootFolders(const std::string& apiUrl, const std::string& token);
Result<std::int64_t> GetItemSize(const std::string& apiUrl, const std::string& itemId,
                                 const std::string& token);
Result<AccountStorage> GetDiskUsage(const std::string& apiUrl, const std::string& token);

// --- Path resolution -----------------------------------------------------------

// Finds the item a slash (or backslash) path names; names compare without case.
Result<FileItem> ResolveItem(const std::string& apiUrl, const std::string& token,
                             const std::string& path);
// The identifier of the item ResolveItem finds.
Result<std::string> ResolvePath(const std::string& apiUrl, const std::string& token,
                                const std::string& path);

// --- Object operations ---------------------------------------------------------

// Mode for move and copy: 1 lets an item of the same name at the destination be
// replaced, 0 does not.
Result<FileItem> CreateFolder(const std::string& apiUrl, const std::string& name,
                              const std::string& parentId, const std::string& token);
Status CreateEmptyFile(const std::string& apiUrl, const std::string& name,
                       const std::string& parentId, const std::string& token);
Status MoveObject(const std::string& apiUrl, const std::string& itemId, const std::string& newName,
                  const std::string& destFolderId, int mode, const std::string& token);
Status CopyObject(const std::string& apiUrl, const std::string& itemId, const std::string& newName,
                  const std::string& destFolderId, int mode, const std::string& token);
Status DeleteObject(const std::string& apiUrl, const std::string& itemId, const std::string& token);

// --- Transfers -----------------------------------------------------------------
// Without a callback they print their lines and the progress line on the
// console; with one they print nothing and report through it.

// Uploads localPath into destFolderId as remoteName, in 5 MiB chunks, resuming an
// interrupted upload of the same source to the same folder and name. A file of
// the same name in the folder is replaced.
Status UploadFileResumableRenamed(std::stop_token stop, const std::string& apiUrl,
                                  const std::filesystem::path& localPath,
                                  const std::string& remoteName, const ProgressCallback& progress,
                                  const std::string& destFolderId, const std::string& token);
// The same, not cancellable, under the file's own name.
Status UploadFileResumable(const std::string& apiUrl, const std::filesystem::path& localPath,
                           const std::string& destFolderId, const std::string& token,
                           const ProgressCallback& progress);

// Downloads a file to localPath (whose folder must exist), continuing a partial
// local file by a range request, then gives it the remote modification time
// (modified may be empty).
Status DownloadFileToDisk(std::stop_token stop, const std::string& apiUrl, const std::string& fileId,
                          const std::filesystem::path& localPath, const ProgressCallback& progress,
                          const std::string& token, const std::string& modified);
// Sets the modification time of a local file from RFC 3339 text; an empty or
// unreadable text, and any failure, leave the file as it is.
void applyModTime(const std::filesystem::path& path, const std::string& modified);
// Writes a file's bytes to standard output (the console writer).
Status DownloadFile(const std::string& apiUrl, const std::string& fileId, const std::string& token);
// The same into out (cat keeps standard output for the bytes alone and sends
// every other line to standard error).
Status DownloadFile(const std::string& apiUrl, const std::string& fileId, const std::string& token,
                    std::ostream& out);

// --- File locks (token before the identifiers) ---------------------------------

// Locks a file for an hour; returns the lock identifier.
Result<std::string> CreateFileLock(const std::string& apiUrl, const std::string& token,
                                   const std::string& fileId, const std::string& owner);
// The current lock, or nullopt when the file is not locked.
Result<std::optional<FileLock>> GetFileLock(const std::string& apiUrl, const std::string& token,
                                            const std::string& fileId);
Status UpdateFileLock(const std::string& apiUrl, const std::string& token, const std::string& fileId,
                      const std::string& lockId);
Status DeleteFileLock(const std::string& apiUrl, const std::string& token, const std::string& fileId,
                      const std::string& lockId);

}  // namespace hv::api
