#pragma once
// Server-side copies of whole trees and new empty files, asking on the console
// before an existing name is replaced.
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "ops/transfer.h"

namespace hv::ops {

// Copies a remote file or folder tree into destFolderId as newName (empty: the
// source's own name). A clash is any item whose name matches without regard to
// case; it is replaced (mode 1) only after the user, force or an earlier "all"
// agreed.
Result<WalkOutcome> CopyRecursive(const std::string& apiUrl, const api::FileItem& source,
                                  const std::string& destFolderId, const std::string& newName,
                                  const std::string& token, bool force, const TransferOptions& options = {});

// Creates an empty file, asking first when a file of exactly that name exists.
Status TouchFile(const std::string& apiUrl, const std::string& folderId, const std::string& name,
                 const std::string& token, bool force);

}  // namespace hv::ops
