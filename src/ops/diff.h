#pragma once
// A local folder against a remote folder, one level or the whole tree: a row
// per name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/timefmt.h"
#include "base/error.h"
#include "ops/path_filter.h"

namespace hv::ops {

struct DiffResult {
  std::string Name;    // relative to the top; a folder on both sides ends in '/'
  std::string Status;  // OK, SIZE_DIFF, TIME_DIFF, TYPE_MISMATCH, MISSING_REMOTE, MISSING_LOCAL
  std::string Local;
  std::string Remote;
  // Bytes of a file on each side; none for a folder or a missing side.
  std::optional<std::int64_t> LocalBytes{};
  std::optional<std::int64_t> RemoteBytes{};

  bool operator==(const DiffResult&) const = default;
};

// Less than two seconds apart, either way.
bool timeEqual(api::SysTime a, api::SysTime b);

struct DiffOptions {
  // Below every folder too: a folder's rows follow its own, paths relative to
  // the top. A folder on one side only has all it holds listed as missing.
  bool recursive = false;
  PathFilter filter;  // files it leaves out and folders it does not walk have no row
  bool quiet = false;  // no progress text
  // Hidden local entries too (this program's own bookkeeping files never).
  bool hidden = false;
  // Below a folder that only one side holds (with recursive): walked, so all
  // it holds has rows, unless the side is turned off here; the folder's own
  // row stays.
  bool walkLocalOnly = true;
  bool walkRemoteOnly = true;
};

// A row with what each side holds under it, for callers that act on the rows.
struct DiffEntry {
  DiffResult row;
  std::string path;                     // row.Name without a folder's trailing '/'
  std::filesystem::path local;          // the local entry; empty when the local side has none
  bool localFolder = false;
  bool localLink = false;               // the local entry is a symbolic link (to what localFolder says)
  std::optional<api::FileItem> remote;  // the remote item, when the remote side has one
  // Set when the walk did not go below this local folder (a link that leads
  // back to a folder being walked): the item failed, and what it holds has no rows.
  std::string failure;
};

struct TreeComparison {
  std::vector<DiffEntry> entries;
  // Local entries whose details could not be read: left out, as if absent.
  // (Remote entries cannot be half read: a listing that fails fails the whole.)
  int unreadable = 0;
};

// The side whose listing failed a comparison.
enum class TreeSide { Local, Remote };

// The rows of RunDiff with both sides' entries. Either side may be absent
// (null): everything the other one holds is then one-sided. On failure,
// failedSide (when given) says which side could not be listed.
Result<TreeComparison> CompareTrees(const std::string& apiUrl, const std::string& token,
                                    const std::filesystem::path* localDir, const std::string* remoteId,
                                    const DiffOptions& options, TreeSide* failedSide = nullptr);

// A local folder that the walk did not enter, and why.
struct DiffFailure {
  std::string path;  // relative to the top
  std::string cause;
};

// Per folder: local entries first, in name order (hidden ones left out), then
// the remote items that have no local counterpart, sorted by name.
// Folders the walk did not enter go to failures, when given.
Result<std::vector<DiffResult>> RunDiff(const std::string& apiUrl, const std::string& token,
                                        const std::filesystem::path& localDir, const std::string& remoteId,
                                        const DiffOptions& options = {},
                                        std::vector<DiffFailure>* failures = nullptr);

// The table of rows with their labels, the rule and the closing summary line.
std::string DiffReport(const std::vector<DiffResult>& rows);

// The rows as one JSON array of {path, status, local_size, remote_size}.
std::string DiffJson(const std::vector<DiffResult>& rows);

}  // namespace hv::ops
