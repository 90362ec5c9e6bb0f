// put, get, sync, cat and open: file content between the disk and the service.
#include <exception>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "api/client.h"
#include "auth/session.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "log/log.h"
#include "ops/names.h"
#include "ops/prompts.h"
#include "ops/sync.h"
#include "ops/transfer.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/utils.h"

namespace hv::cli {
namespace fs = std::filesystem;

namespace {
// A local path as the user typed it, shown in the system's own form.
std::string LocalText(const std::string& typed) { return ops::Utf8(ops::PathFromUtf8(typed)); }

// The walk's options from the command line.
ops::TransferOptions WalkOptions() {
  // Built fresh for each command from the global transfer count and this command's flags. The
  // filter keeps --exclude and --include in the order they were given.
  ops::TransferOptions o;
  o.transfers = GlobalOptions().transfers;
  o.dryRun = Flags().dryRun;
  o.filter = ops::PathFilter(Flags().filters);
  return o;
}

// Appended to the final success lines so that a dry run never reads as a real one.
const char* DrySuffix() { return Flags().dryRun ? " (dry run)" : ""; }
}  // namespace

// Uploads a local file or folder tree into a remote folder that must already exist, since dest is
// only resolved, never created. The walk's outcome then leads to silence on quit, the failed-items
// line, or the success line.
void PutCmd(const Args& args) {
  const std::string& source = args.at(0);
  const std::string& dest = args.at(1);
  ops::ClearConflictDecisions();
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "put failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto target = api::ResolveItem(apiUrl, token, dest);
  if (!target)
    return util::HandleError("Could not find destination folder.", "put failed to resolve path", target.error(),
                             {{"path", dest}});
  console::Out() << "\U0001F680 Starting upload of '" << console::Printable(LocalText(source)) << "'...\n" << std::flush;
  auto outcome = ops::UploadRecursive(apiUrl, ops::PathFromUtf8(source), target->Id, token, GlobalOptions().force,
                                      WalkOptions());
  if (!outcome) return util::HandleError("Upload failed.", "put failed", outcome.error(), {{"source", source}});
  if (outcome->quit) return;
  if (FinishedWithFailures(outcome->failedItems, "Recursive upload finished with failed items", {{"source", source}}))
    return;
  console::Out() << "\u2705 Done!" << DrySuffix() << "\n" << std::flush;
  log::Info("Recursive upload completed successfully", {{"source", source}});
}

// Downloads a remote object into a local folder, and creates that folder and its parents first
// unless this is a dry run.
void GetCmd(const Args& args) {
  const std::string& source = args.at(0);
  const std::string& dest = args.at(1);
  ops::ClearConflictDecisions();
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "get failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  console::Out() << "\U0001F50D Finding '" << source << "'...\n" << std::flush;
  auto item = api::ResolveItem(apiUrl, token, source);
  if (!item)
    return util::HandleError("Could not find object.", "get failed to resolve item", item.error(), {{"path", source}});
  const fs::path localDir = ops::PathFromUtf8(dest);
  std::error_code ec;
  // A dry run makes nothing: the walk names the folders it would make.
  if (!Flags().dryRun) fs::create_directories(localDir, ec);
  // Checked whether or not the folder was created. An existing plain file at dest becomes
  // not_a_directory. In a dry run a missing dest leaves ec clear, since exists clears it when the
  // path is absent, and the walk goes on.
  if (!ec && fs::exists(localDir, ec) && !fs::is_directory(localDir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const Error cause("mkdir " + LocalText(dest) + ": " + ec.message());
    return util::HandleError("Could not create local directory.", "get failed to create local dir", cause,
                             {{"path", dest}});
  }
  console::Out() << "\U0001F680 Starting download to '" << LocalText(dest) << "'...\n" << std::flush;
  auto outcome = ops::DownloadRecursive(apiUrl, *item, localDir, token, GlobalOptions().force, WalkOptions());
  if (!outcome) return util::HandleError("Download failed.", "get failed", outcome.error(), {{"source", source}});
  if (outcome->quit) return;
  if (FinishedWithFailures(outcome->failedItems, "Recursive download finished with failed items",
                           {{"source", source}}))
    return;
  console::Out() << "\u2705 Download complete!" << DrySuffix() << "\n" << std::flush;
  log::Info("Recursive download completed successfully", {{"source", source}});
}

// The local side is source for put and dest for get. With --json the walk is made quiet, and a
// JSON summary replaces the text line, while a refusal cause still goes to standard error. A dry
// run never marks the process failed. Otherwise, failed items or a refusal give a Warn record and
// a failed status.
void SyncCmd(const Args& args) {
  // The direction is checked with the arguments: args[0] is "put" or "get".
  const bool put = args.at(0) == "put";
  const std::string& source = args.at(1);
  const std::string& dest = args.at(2);
  const std::string& localArg = put ? source : dest;
  const std::string& remoteArg = put ? dest : source;
  const bool json = Flags().json;
  const bool dryRun = Flags().dryRun;
  auto session = auth::GetSession();
  // ReportError rather than HandleError, so that with --json a failure also comes out as a JSON
  // object.
  if (!session) return ReportError("No active session.", "sync failed", session.error());
  auto& out = console::Out();
  if (!json)
    out << "\U0001F504 Syncing '" << console::Printable(put ? LocalText(source) : source) << "' -> '"
        << console::Printable(put ? dest : LocalText(dest)) << "'" << DrySuffix() << "...\n"
        << std::flush;
  ops::SyncOptions options;
  options.direction = put ? ops::SyncDirection::Put : ops::SyncDirection::Get;
  options.deleteExtras = Flags().deleteExtras;
  options.maxDelete = Flags().maxDelete;
  options.transfer = WalkOptions();
  options.transfer.quiet = json;
  const log::Attrs attrs = {{"direction", args.at(0)}, {"source", source}, {"dest", dest}};
  auto summary = ops::RunSync(session->ApiURL, session->Token.AccessToken, ops::PathFromUtf8(localArg), remoteArg,
                              options);
  if (!summary) return ReportError(summary.error().userMessage, "sync failed", summary.error().cause, attrs);
  if (json) {
    out << ops::SyncJson(*summary, dryRun) << std::flush;
    if (!summary->refused.empty()) console::Err() << "   Cause: " << summary->refused << "\n" << std::flush;
  } else {
    out << ops::SyncSummaryLine(*summary, dryRun) << "\n" << std::flush;
  }
  if (dryRun) return;
  if (summary->failed > 0 || !summary->refused.empty()) {
    log::Warn("Sync finished with failures", attrs);
    util::MarkFailed();
  }
}

namespace {

// The bytes go to the redirection's data stream, which is standard output, while the session's and
// failures' console lines go to standard error.
void Cat(const std::string& path, console::OutToErr& toErr) {
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "cat failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto item = api::ResolveItem(apiUrl, token, path);
  if (!item) return util::HandleError("Could not find file.", "cat failed to resolve path", item.error(), {{"path", path}});
  if (auto r = api::DownloadFile(apiUrl, item->Id, token, toErr.Data()); !r)
    return util::HandleError("Could not download file.", "cat failed to download file", r.error(),
                             {{"fileId", item->Id}});
}

}  // namespace

void CatCmd(const Args& args) {
  // Standard output carries the file's bytes alone: the login, if one is
  // needed, and the failure line go to standard error, that of an unexpected
  // failure too (reported here, while the redirection still holds).
  console::OutToErr toErr;
  try {
    Cat(args.at(0), toErr);
  } catch (const std::exception& e) {
    util::HandleError("Unexpected error.", "cat failed", Error(e.what()));
  } catch (...) {
    util::HandleError("Unexpected error.", "cat failed", Error("unknown exception"));
  }
}

// Downloads one file to a new temporary folder and opens it with the system's default application,
// and edits are not sent back. Folders are refused, and the remote name is checked as a local name
// before any folder is made.
void OpenCmd(const Args& args) {
  const std::string& path = args.at(0);
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "open failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto& out = console::Out();
  out << "\U0001F50D Finding file '" << path << "'...\n" << std::flush;
  auto item = api::ResolveItem(apiUrl, token, path);
  if (!item) return util::HandleError("Could not find object.", "open failed", item.error(), {{"path", path}});
  if (item->IsFolder)
    return util::HandleError("Cannot open a folder.", "open failed", Error("path is a directory"), {{"path", path}});
  // The service's name becomes a local file name: checked before anything is made.
  if (auto ok = ops::CheckLocalName(item->Name); !ok)
    return util::HandleError("Download failed.", "open failed", ok.error(), {{"path", path}});
  // A new folder for each run keeps two opens of files with the same name apart, and nothing here
  // removes it afterwards.
  auto dir = platform::MakeTempDir("hvcli-open-*");
  if (!dir) return util::HandleError("Could not create temp directory.", "open failed", dir.error());
  const fs::path local = *dir / ops::PathFromUtf8(item->Name);
  out << "\U0001F680 Downloading '" << item->Name << "' to temp location...\n" << std::flush;
  if (auto r = api::DownloadFileToDisk({}, apiUrl, item->Id, local, nullptr, token, item->Modified); !r)
    return util::HandleError("Download failed.", "open failed", r.error(), {{"path", path}});
  out << "\U0001F4C2 Opening with default application (Read-Only)...\n"
      << "\u26a0\ufe0f  Note: Changes will NOT be saved back to Halvora. Use TUI Edit (F4) for cloud-saving.\n"
      << std::flush;
  if (auto r = util::OpenWithDefaultApp(local); !r)
    return util::HandleError("Could not open file.", "open failed", r.error(), {{"path", ops::Utf8(local)}});
  out << "\u2705 File opened! (Temp file will remain until system cleanup or app exit)\n" << std::flush;
}

}  // namespace hv::cli
