/*
 * Compares a local folder with a remote one and renders the result as a table or as JSON.
 * TreeDiff::Level lists one folder pair and matches local entries to remote items by lower-cased
 * name. It adds one row per name with a status: OK, SIZE_DIFF, TIME_DIFF, TYPE_MISMATCH,
 * MISSING_LOCAL or MISSING_REMOTE. With recursion it calls itself for folders present on both
 * sides and, when asked, for folders present on one side only, while a stack of open local folder
 * identities stops links back to an ancestor. CompareTrees runs the walk and reports the failing
 * side, RunDiff flattens entries into rows and failure notes, and DiffReport and DiffJson print
 * the rows.
 */
#include "ops/diff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "api/client.h"
#include "api/paths.h"
#include "log/log.h"
#include "ops/names.h"
#include "ops/transfer.h"
#include "platform/own_file.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/tabwriter.h"
#include "util/utils.h"

namespace hv::ops {
namespace fs = std::filesystem;

namespace {

// Zero-padded 24-hour time: 8, 5, 9 gives "08:05:09".
std::string Clock(int h, int m, int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
  return buf;
}

std::string LocalClock(std::chrono::system_clock::time_point t) {
  const auto lt = platform::ToLocalTime(t);
  return Clock(lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

// The wall clock in the offset the text carries; midnight for text that does
// not parse (the zero time).
std::string RemoteClock(const std::optional<api::Rfc3339Time>& t) {
  // Text that did not parse shows as "00:00:00".
  if (!t) return Clock(0, 0, 0);
  using namespace std::chrono;
  const auto local = floor<seconds>(t->Local());
  // Subtracting the start of the day leaves the time of day, which hh_mm_ss splits into fields.
  const hh_mm_ss hms{local - floor<days>(local)};
  return Clock(static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()));
}

struct LocalEntry {
  std::string name;
  bool isFolder = false;
  std::int64_t size = 0;
  api::SysTime modified{};
};

// What the local side holds; nullopt when the entry's details cannot be read
// (it went away after the folder was read): it then counts as absent.
std::optional<LocalEntry> Examine(const fs::directory_entry& entry) {
  std::error_code ec;
  LocalEntry e;
  e.name = Utf8(entry.path().filename());
  auto st = entry.status(ec);
  if (ec) st = entry.symlink_status(ec);  // a dangling link is shown as itself
  if (ec) return std::nullopt;
  e.isFolder = fs::is_directory(st);
  auto size = platform::ReportedSize(entry.path());
  // A size that cannot be read makes the entry count as absent, like one that vanished.
  if (!size) return std::nullopt;
  e.size = *size;
  // An unreadable time leaves the zero time point, which then almost surely compares as a
  // TIME_DIFF.
  if (auto mtime = platform::FileModTime(entry.path())) e.modified = *mtime;
  return e;
}

}  // namespace

// Symmetric and tolerant of under two seconds: 1.5 s apart is equal, 2 s apart is not. The larger
// minus the smaller keeps the duration non-negative.
bool timeEqual(api::SysTime a, api::SysTime b) {
  const auto d = a > b ? a - b : b - a;
  return d < std::chrono::seconds(2);
}

namespace {

// One folder pair at a time; either side may be absent below the top, when
// the other side's subtree is listed whole.
class TreeDiff {
 public:
  TreeDiff(const std::string& apiUrl, const std::string& token, const DiffOptions& options)
      : apiUrl_(apiUrl), token_(token), options_(options) {}

  // A null localDir or remoteId means that side is absent at this level; prefix is the relative
  // path ending in "/", empty at the top.
  Result<void> Level(const fs::path* localDir, const std::string* remoteId, const std::string& prefix) {
    // Keyed by the lower-cased name: a later item of the same key replaces an
    // earlier one, and the remote-only rows come out sorted.
    std::map<std::string, api::FileItem> remote;
    if (remoteId) {
      // The progress text appears only for the top level, and never when quiet.
      const bool announce = prefix.empty() && !options_.quiet;
      if (announce) console::Out() << "   \u23f3 Fetching remote file list... " << std::flush;
      auto listed = api::ListFiles(apiUrl_, token_, *remoteId);
      if (!listed) {
        log::Error("Diff failed to list remote files", {{"error", listed.error()}, {"path", prefix}});
        // Recorded so CompareTrees can tell the caller which side could not be read.
        failedSide_ = TreeSide::Remote;
        return Fail(listed.error());
      }
      if (announce) console::Out() << "Done.\n" << std::flush;
      for (auto& item : *listed) remote[api::LowerCase(item.Name)] = std::move(item);
    }

    std::vector<fs::directory_entry> entries;
    // This folder stays among the open ones while its entries are walked.
    struct Opened {
      std::vector<std::pair<platform::FolderKey, fs::path>>* open = nullptr;
      // Pops on every way out of Level, errors and early returns from deeper levels included.
      ~Opened() {
        if (open) open->pop_back();
      }
    } opened;
    if (localDir) {
      std::error_code ec;
      fs::directory_iterator it(*localDir, ec);
      for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
      if (ec) {
        const Error err("open " + Utf8(*localDir) + ": " + ec.message());
        log::Error("Diff failed to read local dir", {{"error", err}});
        failedSide_ = TreeSide::Local;
        return Fail(err);
      }
      // Identities are kept only when recursing, the only case in which Enters is called.
      if (options_.recursive) {
        auto key = platform::FolderIdentity(*localDir);
        if (!key) {
          failedSide_ = TreeSide::Local;
          return Fail(key.error());
        }
        open_.emplace_back(*key, *localDir);
        opened.open = &open_;
      }
      // Sorted by UTF-8 name so rows come out in a stable order whatever the folder order.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return Utf8(a.path().filename()) < Utf8(b.path().filename());
      });
    }

    for (const auto& entry : entries) {
      const std::string entryName = Utf8(entry.path().filename());
      // With hidden set, only bookkeeping entries are skipped; otherwise every name starting with
      // "." is.
      if (options_.hidden ? IsBookkeeping(entry.path(), entryName) : entryName.starts_with(".")) continue;
      auto local = Examine(entry);
      if (!local) {
        log::Warn("Diff could not read local entry", {{"name", entryName}});
        ++result_.unreadable;
        continue;
      }
      const std::string rel = prefix + local->name;
      // Matched without regard to case, then erased, so what is left in remote afterwards is
      // remote-only.
      auto found = remote.find(api::LowerCase(local->name));
      std::optional<api::FileItem> item;
      if (found != remote.end()) {
        item = std::move(found->second);
        remote.erase(found);
      }
      // The filter runs after the match is erased, so a local name it excludes also hides its
      // remote twin from the remote-only rows.
      if (!Taken(rel, local->isFolder)) continue;
      const fs::path& where = entry.path();
      if (!item) {
        // A local-only folder carries no byte count, so JSON shows null for it.
        Add({rel, "MISSING_REMOTE", util::HumanizeBytes(local->size), "-",
             local->isFolder ? std::nullopt : std::optional(local->size), std::nullopt},
            where, local->isFolder, std::nullopt);
        // Enters runs after Add because it marks the row just added.
        if (local->isFolder && options_.recursive && options_.walkLocalOnly && Enters(where)) {
          if (auto r = Level(&where, nullptr, rel + "/"); !r) return r;
        }
        continue;
      }
      const std::optional<std::int64_t> remoteBytes = item->IsFolder ? std::nullopt : std::optional(item->Size);
      if (local->isFolder) {
        if (item->IsFolder) {
          // A folder pair is OK by kind alone; the row name keeps a trailing "/" that Add and
          // DiffJson strip.
          Add({rel + "/", "OK", "DIR", "DIR", std::nullopt, std::nullopt}, where, true, item);
          if (options_.recursive && Enters(where)) {
            if (auto r = Level(&where, &item->Id, rel + "/"); !r) return r;
          }
        } else {
          Add({rel, "TYPE_MISMATCH", "", "", std::nullopt, remoteBytes}, where, true, item);
        }
        continue;
      }
      // One level compares a local file with a remote folder as two files, as
      // it always has; the whole tree needs the kinds right.
      if (item->IsFolder && options_.recursive) {
        Add({rel, "TYPE_MISMATCH", "", "", local->size, std::nullopt}, where, false, item);
        continue;
      }
      const std::string localSize = util::HumanizeBytes(local->size);
      const std::string remoteSize = util::HumanizeBytes(item->Size);
      // Exact byte counts decide before any time is looked at.
      if (local->size != item->Size) {
        Add({rel, "SIZE_DIFF", localSize, remoteSize, local->size, remoteBytes}, where, false, item);
        continue;
      }
      // A remote time that does not parse never matches, giving TIME_DIFF with a midnight remote
      // clock.
      const auto remoteTime = api::ParseRfc3339(item->Modified);
      if (remoteTime && timeEqual(local->modified, remoteTime->instant)) {
        Add({rel, "OK", localSize, remoteSize, local->size, remoteBytes}, where, false, item);
      } else {
        // Only clock times are shown, without dates.
        Add({rel, "TIME_DIFF",
             LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(local->modified)),
             RemoteClock(remoteTime), local->size, remoteBytes},
            where, false, item);
      }
    }
    for (const auto& [key, item] : remote) {
      const std::string rel = prefix + item.Name;
      if (!Taken(rel, item.IsFolder)) continue;
      // No local path is passed, so Add marks the row as no link.
      Add({rel, "MISSING_LOCAL", "-", util::HumanizeBytes(item.Size), std::nullopt,
           item.IsFolder ? std::nullopt : std::optional(item.Size)},
          {}, false, item);
      // Remote-only subtrees are walked only when asked; no local folder is opened for them.
      if (item.IsFolder && options_.recursive && options_.walkRemoteOnly) {
        if (auto r = Level(nullptr, &item.Id, rel + "/"); !r) return r;
      }
    }
    return {};
  }

  TreeComparison Take() { return std::move(result_); }
  TreeSide FailedSide() const { return failedSide_; }

 private:
  // Whether the walk may go below the local folder of the row just added. A
  // link back to a folder being walked would make the walk endless (every
  // pass through it doubling the tree): that row fails instead.
  bool Enters(const fs::path& where) {
    // Relies on Add having just pushed this folder's row.
    DiffEntry& entry = result_.entries.back();
    auto key = platform::FolderIdentity(where);
    if (!key) {
      // A folder whose identity cannot be read is not entered, and its row carries the reason.
      entry.failure = Error::Wrap("could not read local path '" + Utf8(where) + "'", key.error()).message();
    } else {
      // Checked against every open ancestor, not only the parent.
      for (const auto& [seen, path] : open_) {
        if (seen == *key) {
          entry.failure = "link loop: '" + Utf8(where) + "' leads back to '" + Utf8(path) + "'";
          break;
        }
      }
    }
    // An empty failure means neither an unreadable identity nor a loop was found.
    if (entry.failure.empty()) return true;
    log::Warn("Diff did not enter a local folder", {{"path", entry.path}, {"error", entry.failure}});
    return false;
  }

  bool Taken(const std::string& rel, bool isFolder) const {
    if (options_.filter.Empty()) return true;
    // Folders are tested by WalksFolder, files by TakesFile; an empty filter takes everything.
    return isFolder ? options_.filter.WalksFolder(rel) : options_.filter.TakesFile(rel);
  }

  void Add(DiffResult row, const fs::path& local, bool localFolder, const std::optional<api::FileItem>& remote) {
    std::string path = row.Name;
    // The entry path drops a folder's trailing "/".
    if (path.ends_with('/')) path.pop_back();
    std::error_code ec;
    // An empty path, used for remote-only rows, is never a link; an error from symlink_status also
    // counts as no link.
    const bool link = !local.empty() && fs::is_symlink(fs::symlink_status(local, ec));
    result_.entries.push_back({std::move(row), std::move(path), local, localFolder, link, remote});
  }

  const std::string& apiUrl_;
  const std::string& token_;
  const DiffOptions& options_;
  TreeComparison result_;
  // Stays Local unless the remote listing is what failed.
  TreeSide failedSide_ = TreeSide::Local;
  // The local folders being walked, outermost first.
  std::vector<std::pair<platform::FolderKey, fs::path>> open_;
};

}  // namespace

Result<TreeComparison> CompareTrees(const std::string& apiUrl, const std::string& token, const fs::path* localDir,
                                    const std::string* remoteId, const DiffOptions& options, TreeSide* failedSide) {
  TreeDiff diff(apiUrl, token, options);
  if (auto r = diff.Level(localDir, remoteId, ""); !r) {
    // failedSide is optional and written only on failure.
    if (failedSide) *failedSide = diff.FailedSide();
    return Fail(r.error());
  }
  return diff.Take();
}

Result<std::vector<DiffResult>> RunDiff(const std::string& apiUrl, const std::string& token,
                                        const fs::path& localDir, const std::string& remoteId,
                                        const DiffOptions& options, std::vector<DiffFailure>* failures) {
  log::Info("Starting diff operation",
            {{"local", Utf8(localDir)}, {"remoteId", remoteId}, {"recursive", std::string(options.recursive ? "true" : "false")}});
  auto compared = CompareTrees(apiUrl, token, &localDir, &remoteId, options);
  if (!compared) return Fail(compared.error());
  std::vector<DiffResult> rows;
  rows.reserve(compared->entries.size());
  for (auto& e : compared->entries) {
    // Failure notes are copied out only for entries that have one; every entry still gives a row.
    if (failures && !e.failure.empty()) failures->push_back({e.path, e.failure});
    rows.push_back(std::move(e.row));
  }
  // Every status other than OK counts as a difference.
  const auto differences = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.Status != "OK"; });
  log::Info("Diff operation completed", {{"differences_found", static_cast<std::int64_t>(differences)}});
  return rows;
}

std::string DiffReport(const std::vector<DiffResult>& rows) {
  static const std::map<std::string, std::string> kLabels = {
      {"OK", "\u2705 OK"},
      {"SIZE_DIFF", "\u26a0\ufe0f SIZE"},
      {"TIME_DIFF", "\u23f0 TIME"},
      {"MISSING_LOCAL", "\U0001F448 MISSING (Local)"},
      {"MISSING_REMOTE", "\U0001F449 MISSING (Remote)"},
      {"TYPE_MISMATCH", "\u274c TYPE"},
  };
  std::string table = "STATUS\tFILE\tLOCAL\tREMOTE\n";
  int identical = 0, differences = 0;
  for (const auto& row : rows) {
    auto label = kLabels.find(row.Status);
    // A status without a label is shown as it is.
    table += (label != kLabels.end() ? label->second : row.Status) + "\t" + console::Printable(row.Name) + "\t" + row.Local + "\t" +
             row.Remote + "\n";
    if (row.Status == "OK") {
      ++identical;
    } else {
      ++differences;
    }
  }
  std::string out = util::AlignColumns(table, 3);
  out += std::string(60, '-') + "\n";
  // A single non-OK row turns the closing line into a summary instead of the identical message.
  if (differences > 0) {
    out += "\U0001F4CA Summary: " + std::to_string(identical) + " identical, " + std::to_string(differences) +
           " differences found.\n";
  } else {
    out += "\U0001F389 Directories are identical!\n";
  }
  return out;
}


std::string DiffJson(const std::vector<DiffResult>& rows) {
  static const std::map<std::string, std::string> kStatus = {
      {"OK", "same"},          {"SIZE_DIFF", "size"},           {"TIME_DIFF", "time"},
      {"TYPE_MISMATCH", "type"}, {"MISSING_REMOTE", "local-only"}, {"MISSING_LOCAL", "remote-only"},
  };
  // Absent sizes, for folders and missing sides, become JSON null.
  auto bytes = [](const std::optional<std::int64_t>& n) { return n ? nlohmann::json(*n) : nlohmann::json(nullptr); };
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    std::string path = row.Name;
    // Paths are emitted without the trailing "/" folder rows carry.
    if (path.ends_with('/')) path.pop_back();
    auto status = kStatus.find(row.Status);
    out.push_back({{"path", path},
                   {"status", status != kStatus.end() ? status->second : row.Status},
                   {"local_size", bytes(row.LocalBytes)},
                   {"remote_size", bytes(row.RemoteBytes)}});
  }
  // Compact output without ASCII escaping; invalid UTF-8 in names is replaced rather than making
  // dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace hv::ops
