#pragma once
// Whole trees between the local disk and the service, on the console: each file
// that would replace an existing one is asked about first (askForOverwrite).
// A failure inside a folder is printed with the item's name and the walk goes
// on; only the top item's own failure is returned as an error.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"
#include "ops/engine.h"

namespace hv::ops {

// How a walk went: the number of items below the top that failed (each printed
// as a warning line).
struct WalkOutcome {
  int failedItems = 0;
  // The user answered quit at a question: the files decided before it were
  // moved, nothing after it; the command ends with status 0 and no final line.
  bool quit = false;
};

// This program's own bookkeeping beside the user's files (resume state,
// partial downloads): proven by their content, not by the name alone.
bool IsBookkeeping(const std::filesystem::path& entry, std::string_view name);

// One file as a folder walk of put sends it: on the walk's thread with one
// transfer (the upload's own lines and progress bar, or nothing when quiet),
// else handed to the workers, whose failures Finish counts. rel names it among
// the lines of several transfers. done runs once the file went up.
Status SendUpload(WalkEngine& engine, const std::string& apiUrl, const std::string& token,
                  const std::filesystem::path& localPath, const std::string& name, const std::string& destId,
                  const std::string& rel, std::function<void()> done = {});
// The same for one file of get, written to target.
Status SendDownload(WalkEngine& engine, const std::string& apiUrl, const std::string& token,
                    const api::FileItem& item, const std::filesystem::path& target, std::function<void()> done = {});
// The lines SendUpload and SendDownload print first, ending in " (dry run)",
// for a walk that sends nothing.
std::string DryUploadLine(const WalkEngine& engine, const std::filesystem::path& localPath, const std::string& name,
                          const std::string& rel);
std::string DryDownloadLine(const api::FileItem& item, const std::filesystem::path& target);

// True when the folder holds a file (not a folder) of exactly this name. A
// failing listing counts as false.
bool fileExistsOnRemote(const std::string& apiUrl, const std::string& token,
                        const std::string& folderId, const std::string& name);

// Uploads a local file, or a folder with everything below it, into a remote folder.
Result<WalkOutcome> UploadRecursive(const std::string& apiUrl, const std::filesystem::path& localPath,
                                    const std::string& destFolderId, const std::string& token, bool force,
                                    const TransferOptions& options = {});

// Downloads a remote file, or a folder with everything below it, into a local folder.
Result<WalkOutcome> DownloadRecursive(const std::string& apiUrl, const api::FileItem& item,
                                      const std::filesystem::path& localDir, const std::string& token,
                                      bool force, const TransferOptions& options = {});

}  // namespace hv::ops
