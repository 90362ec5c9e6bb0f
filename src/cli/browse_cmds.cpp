// ls, df, du and diff: read-only looks at the account. With --json each
// prints one JSON document and nothing else.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/client.h"
#include "api/timefmt.h"
#include "auth/session.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "log/log.h"
#include "ops/diff.h"
#include "ops/names.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/tabwriter.h"
#include "util/utils.h"

namespace hv::cli {
namespace {

// "Mar 07 09:05" in the time's own offset, or the text as received.
std::string ModifiedColumn(const std::string& text) {
  // The table is indexed by month number minus one.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // If the text does not parse as RFC 3339, it is shown exactly as the server sent it.
  const auto t = api::ParseRfc3339(text);
  if (!t) return text;
  using namespace std::chrono;
  // Flooring to minutes and then to days separates the date from the time of day. For example, a
  // local value of 09:05:42 on 7 March becomes "Mar 07 09:05".
  const auto local = floor<minutes>(t->Local());
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %02d:%02d", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

// dump(-1) writes compact JSON on a single line, followed by a newline.
void PrintJson(const nlohmann::json& doc) {
  // Names from outside may hold bytes that are no UTF-8: replaced, never fatal.
  console::Out() << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace

void LsCmd(const Args& args) {
  // With no argument, the listing starts at the top level.
  const std::string path = args.empty() ? "/" : args[0];
  auto session = auth::GetSession();
  if (!session) return ReportError("No active session.", "ls failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;

  std::vector<api::FileItem> items;
  // The top level comes from the root-folder call, not from a folder listing. Root entries get a
  // fixed epoch Modified time, which appears as-is in JSON and formatted in the table.
  if (path == "/") {
    auto roots = api::GetRootFolders(apiUrl, token);
    if (!roots)
      return ReportError("Could not fetch root folders.", "ls failed to get root folders",
                               roots.error());
    for (const auto& root : *roots) {
      api::FileItem item;
      item.Id = root.Id;
      item.Name = root.Name;
      item.IsFolder = true;
      item.Modified = "1970-01-01T00:00:00Z";
      items.push_back(std::move(item));
    }
  } else {
    auto folder = api::ResolveItem(apiUrl, token, path);
    if (!folder)
      return ReportError("Could not find folder.", "ls failed to resolve path", folder.error(),
                               {{"path", path}});
    auto listed = api::ListFiles(apiUrl, token, folder->Id);
    if (!listed)
      return ReportError("Could not list files.", "ls failed to list files", listed.error(),
                               {{"folderId", folder->Id}});
    items = std::move(*listed);
  }

  // In JSON, folders have a null size, while files have their byte count.
  if (Flags().json) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& item : items) {
      doc.push_back({{"name", item.Name},
                     {"type", item.IsFolder ? "folder" : "file"},
                     {"size", item.IsFolder ? nlohmann::json(nullptr) : nlohmann::json(item.Size)},
                     {"modified", item.Modified},
                     {"id", item.Id}});
    }
    return PrintJson(doc);
  }
  // Rows are tab-separated, and AlignColumns pads them into columns. Printable is applied to names
  // so that control bytes in a name cannot upset the terminal.
  std::string table = "NAME\tTYPE\tMODIFIED\tSIZE\n";
  for (const auto& item : items) {
    table += console::Printable(item.Name) + "\t" + (item.IsFolder ? "DIR" : "FILE") + "\t" + ModifiedColumn(item.Modified) +
             "\t" + (item.IsFolder ? std::string("-") : util::HumanizeBytes(item.Size)) + "\n";
  }
  console::Out() << util::AlignColumns(table) << std::flush;
}

void DfCmd(const Args&) {
  auto session = auth::GetSession();
  if (!session) return ReportError("No active session.", "df failed", session.error());
  auto usage = api::GetDiskUsage(session->ApiURL, session->Token.AccessToken);
  if (!usage) return ReportError("Could not get disk usage.", "df failed", usage.error());

  if (Flags().json) return PrintJson({{"total", usage->Size}, {"used", usage->Used}, {"available", usage->Available}});
  // A total size below 1 gives 0%, which avoids dividing by zero. For example, 250 used of 1000
  // prints "25.0%".
  const double utilization =
      usage->Size >= 1 ? static_cast<double>(usage->Used) / static_cast<double>(usage->Size) * 100 : 0.0;
  // The label is left-aligned in 15 columns, then followed by one space and the value.
  auto line = [](const char* label, const std::string& value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-15s ", label);
    return std::string(buf) + value + "\n";
  };
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f%%", utilization);
  auto& out = console::Out();
  out << "Storage Account\n" << std::string(60, '-') << "\n";
  out << line("Total:", util::HumanizeBytes(usage->Size));
  out << line("Used:", util::HumanizeBytes(usage->Used));
  out << line("Available:", util::HumanizeBytes(usage->Available));
  out << line("Utilization:", percent) << std::flush;
}

void DuCmd(const Args& args) {
  // With no argument the path is an empty string, which is passed to ResolveItem unchanged.
  const std::string path = args.empty() ? "" : args[0];
  auto session = auth::GetSession();
  if (!session) return ReportError("No active session.", "du failed", session.error());
  // The progress line is left out under --json, so stdout holds only the JSON document.
  if (!Flags().json) console::Out() << "\U0001F50D Getting size for '" << path << "'...\n" << std::flush;
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto item = api::ResolveItem(apiUrl, token, path);
  if (!item)
    return ReportError("Could not find object.", "du failed to resolve item", item.error(),
                             {{"path", path}});
  // Unlike the other calls, GetItemSize takes the item id before the token.
  auto size = api::GetItemSize(apiUrl, item->Id, token);
  if (!size)
    return ReportError("Could not get size for object.", "du failed to get item size", size.error(),
                             {{"path", path}});
  log::Info("Disk usage calculated", {{"path", path}, {"size", *size}});
  if (Flags().json) return PrintJson({{"path", path}, {"size", *size}});
  console::Out() << "\u2705 " << util::HumanizeBytes(*size) << " (" << *size << " bytes)\n" << std::flush;
}

void DiffCmd(const Args& args) {
  // at() throws std::out_of_range if fewer than two words arrive.
  const std::string& localPath = args.at(0);
  const std::string& remotePath = args.at(1);
  const bool json = Flags().json;
  auto session = auth::GetSession();
  if (!session) return ReportError("No active session.", "diff failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto& out = console::Out();
  if (!json) out << "\U0001F50D Resolving remote path '" << remotePath << "'...\n" << std::flush;
  auto remote = api::ResolveItem(apiUrl, token, remotePath);
  if (!remote)
    return ReportError("Could not resolve remote path.", "diff failed to resolve path", remote.error(),
                       {{"path", remotePath}});
  // The local path as typed, shown in the system's own form.
  if (!json) out << "\u2696\ufe0f  Comparing '" << ops::Utf8(ops::PathFromUtf8(localPath)) << "' <-> '" << remotePath << "'...\n" << std::flush;
  ops::DiffOptions options;
  options.recursive = Flags().recursive;
  options.filter = ops::PathFilter(Flags().filters);
  // In JSON mode, RunDiff is asked to be quiet so it writes nothing else to stdout.
  options.quiet = json;
  std::vector<ops::DiffFailure> failures;
  // Folders that could not be read are collected in failures instead of ending the comparison.
  auto rows = ops::RunDiff(apiUrl, token, ops::PathFromUtf8(localPath), remote->Id, options, &failures);
  if (!rows) return ReportError("Could not compare folders.", "diff failed", rows.error());
  // Folders the walk could not enter: the rest is compared, the command fails.
  for (const auto& f : failures) {
    (json ? console::Err() : out) << "\u26a0\ufe0f  Failed processing '" << console::Printable(f.path)
                                  << "': " << console::Printable(f.cause) << "\n" << std::flush;
  }
  // The command still prints its results but exits with a failure status when any folder failed.
  if (!failures.empty()) util::MarkFailed();
  // In JSON mode the failure lines went to stderr above, so stdout carries only the diff document.
  if (json) {
    out << ops::DiffJson(*rows) << std::flush;
    return;
  }
  out << "\n" << ops::DiffReport(*rows) << std::flush;
}

}  // namespace hv::cli
