// ls, df and du: read-only looks at the account.
#include <cstdio>
#include <sstream>

#include "api/client.h"
#include "api/timefmt.h"
#include "auth/session.h"
#include "cli/commands.h"
#include "log/log.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/tabwriter.h"
#include "util/utils.h"

namespace hv::cli {
namespace {

// "Mar 07 09:05" in the time's own offset, or the text as received.
std::string ModifiedColumn(const std::string& text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = api::ParseRfc3339(text);
  if (!t) return text;
  using namespace std::chrono;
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

}  // namespace

void LsCmd(const Args& args) {
  const std::string path = args.empty() ? "/" : args[0];
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "ls failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;

  std::vector<api::FileItem> items;
  if (path == "/") {
    auto roots = api::GetRootFolders(apiUrl, token);
    if (!roots)
      return util::HandleError("Could not fetch root folders.", "ls failed to get root folders",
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
      return util::HandleError("Could not find folder.", "ls failed to resolve path", folder.error(),
                               {{"path", path}});
    auto listed = api::ListFiles(apiUrl, token, folder->Id);
    if (!listed)
      return util::HandleError("Could not list files.", "ls failed to list files", listed.error(),
                               {{"folderId", folder->Id}});
    items = std::move(*listed);
  }

  std::string table = "NAME\tTYPE\tMODIFIED\tSIZE\n";
  for (const auto& item : items) {
    table += console::Printable(item.Name) + "\t" + (item.IsFolder ? "DIR" : "FILE") + "\t" + ModifiedColumn(item.Modified) +
             "\t" + (item.IsFolder ? std::string("-") : util::HumanizeBytes(item.Size)) + "\n";
  }
  console::Out() << util::AlignColumns(table) << std::flush;
}

void DfCmd(const Args&) {
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "df failed", session.error());
  auto usage = api::GetDiskUsage(session->ApiURL, session->Token.AccessToken);
  if (!usage) return util::HandleError("Could not get disk usage.", "df failed", usage.error());

  const double utilization =
      usage->Size >= 1 ? static_cast<double>(usage->Used) / static_cast<double>(usage->Size) * 100 : 0.0;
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
  const std::string path = args.empty() ? "" : args[0];
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "du failed", session.error());
  console::Out() << "\U0001F50D Getting size for '" << path << "'...\n" << std::flush;
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto item = api::ResolveItem(apiUrl, token, path);
  if (!item)
    return util::HandleError("Could not find object.", "du failed to resolve item", item.error(),
                             {{"path", path}});
  auto size = api::GetItemSize(apiUrl, item->Id, token);
  if (!size)
    return util::HandleError("Could not get size for object.", "du failed to get item size", size.error(),
                             {{"path", path}});
  console::Out() << "\u2705 " << util::HumanizeBytes(*size) << " (" << *size << " bytes)\n" << std::flush;
  log::Info("Disk usage calculated", {{"path", path}, {"size", *size}});
}

}  // namespace hv::cli
