#pragma once
// Whole trees between the local disk and the service, on the console: each file
// that would replace an existing one is asked about first (askForOverwrite).
// A failure inside a folder is printed with the item's name and the walk goes
// on; only the top item's own failure is returned as an error.
#include <filesystem>
#include <string>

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
