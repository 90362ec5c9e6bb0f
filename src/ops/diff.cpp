#include "ops/diff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <system_error>

#include "api/client.h"
#include "api/paths.h"
#include "log/log.h"
#include "ops/names.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/tabwriter.h"
#include "util/utils.h"

namespace hv::ops {
namespace fs = std::filesystem;

namespace {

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
  if (!t) return Clock(0, 0, 0);
  using namespace std::chrono;
  const auto local = floor<seconds>(t->Local());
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
  if (!size) return std::nullopt;
  e.size = *size;
  if (auto mtime = platform::FileModTime(entry.path())) e.modified = *mtime;
  return e;
}

}  // namespace

bool timeEqual(api::SysTime a, api::SysTime b) {
  const auto d = a > b ? a - b : b - a;
  return d < std::chrono::seconds(2);
}

Result<std::vector<DiffResult>> RunDiff(const std::string& apiUrl, const std::string& token,
                                        const fs::path& localDir, const std::string& remoteId) {
  log::Info("Starting diff operation", {{"local", Utf8(localDir)}, {"remoteId", remoteId}});
  auto& out = console::Out();
  out << "   \u23f3 Fetching remote file list... " << std::flush;
  auto listed = api::ListFiles(apiUrl, token, remoteId);
  if (!listed) {
    log::Error("Diff failed to list remote files", {{"error", listed.error()}});
    return Fail(listed.error());
  }
  out << "Done.\n" << std::flush;

  // Keyed by the lower-cased name: a later item of the same key replaces an
  // earlier one, and the remote-only rows come out sorted.
  std::map<std::string, api::FileItem> remote;
  for (auto& item : *listed) remote[api::LowerCase(item.Name)] = std::move(item);

  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(localDir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    const Error err("open " + Utf8(localDir) + ": " + ec.message());
    log::Error("Diff failed to read local dir", {{"error", err}});
    return Fail(err);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return Utf8(a.path().filename()) < Utf8(b.path().filename());
  });

  std::vector<DiffResult> rows;
  for (const auto& entry : entries) {
    if (Utf8(entry.path().filename()).starts_with(".")) continue;
    auto local = Examine(entry);
    if (!local) {
      log::Warn("Diff could not read local entry", {{"name", Utf8(entry.path().filename())}});
      continue;
    }
    auto found = remote.find(api::LowerCase(local->name));
    if (found == remote.end()) {
      rows.push_back({local->name, "MISSING_REMOTE", util::HumanizeBytes(local->size), "-"});
      continue;
    }
    const api::FileItem item = std::move(found->second);
    remote.erase(found);
    if (local->isFolder) {
      if (item.IsFolder) {
        rows.push_back({local->name + "/", "OK", "DIR", "DIR"});
      } else {
        rows.push_back({local->name, "TYPE_MISMATCH", "", ""});
      }
      continue;
    }
    const std::string localSize = util::HumanizeBytes(local->size);
    const std::string remoteSize = util::HumanizeBytes(item.Size);
    if (local->size != item.Size) {
      rows.push_back({local->name, "SIZE_DIFF", localSize, remoteSize});
      continue;
    }
    const auto remoteTime = api::ParseRfc3339(item.Modified);
    if (remoteTime && timeEqual(local->modified, remoteTime->instant)) {
      rows.push_back({local->name, "OK", localSize, remoteSize});
    } else {
      rows.push_back({local->name, "TIME_DIFF",
                      LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(local->modified)),
                      RemoteClock(remoteTime)});
    }
  }
  for (const auto& [key, item] : remote) {
    rows.push_back({item.Name, "MISSING_LOCAL", "-", util::HumanizeBytes(item.Size)});
  }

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
  if (differences > 0) {
    out += "\U0001F4CA Summary: " + std::to_string(identical) + " identical, " + std::to_string(differences) +
           " differences found.\n";
  } else {
    out += "\U0001F389 Directories are identical!\n";
  }
  return out;
}

}  // namespace hv::ops
