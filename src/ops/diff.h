#pragma once
// One level of a local folder against one remote folder: a row per name.
#include <filesystem>
#include <string>
#include <vector>

#include "api/timefmt.h"
#include "base/error.h"

namespace hv::ops {

struct DiffResult {
  std::string Name;
  std::string Status;  // OK, SIZE_DIFF, TIME_DIFF, TYPE_MISMATCH, MISSING_REMOTE, MISSING_LOCAL
  std::string Local;
  std::string Remote;

  bool operator==(const DiffResult&) const = default;
};

// Less than two seconds apart, either way.
bool timeEqual(api::SysTime a, api::SysTime b);

// Local entries first, in name order (hidden ones left out), then the remote
// items that have no local counterpart, sorted by name.
Result<std::vector<DiffResult>> RunDiff(const std::string& apiUrl, const std::string& token,
                                        const std::filesystem::path& localDir, const std::string& remoteId);

// The table of rows with their labels, the rule and the closing summary line.
std::string DiffReport(const std::vector<DiffResult>& rows);

}  // namespace hv::ops
