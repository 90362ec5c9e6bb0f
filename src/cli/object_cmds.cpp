// mkdir, rm, touch, mv and cp: objects changed on the service, nothing transferred.
#include <ostream>

#include "api/client.h"
#include "api/paths.h"
#include "auth/session.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "log/log.h"
#include "ops/copy.h"
#include "ops/prompts.h"
#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {

// Works like mkdir -p. Segments are walked from the top, an existing folder is entered, and each
// missing segment is created under the id of the folder before it. A file anywhere on the path
// stops the command, and folders made before a failure stay.
void MkdirCmd(const Args& args) {
  const std::string& arg = args.at(0);
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "mkdir failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto root = api::ResolveItem(apiUrl, token, "/");
  if (!root) return util::HandleError("Could not find root folder.", "mkdir failed to resolve root", root.error());
  std::string parentId = root->Id;

  std::string walked;
  // Each walked path is cleaned and looked up with a leading slash, so a relative argument is
  // treated as starting at the top.
  for (const std::string& segment : api::PathElements(arg)) {
    walked = api::CleanPath(walked.empty() ? segment : walked + "/" + segment);
    if (auto found = api::ResolveItem(apiUrl, token, "/" + walked)) {
      if (!found->IsFolder)
        return util::HandleError("Could not create folder.", "mkdir failed",
                                 Error("'/" + walked + "' is a file"), {{"path", arg}});
      parentId = found->Id;
      continue;
    }
    console::Out() << "   \u2728 Creating folder: " << segment << "...\n" << std::flush;
    auto made = api::CreateFolder(apiUrl, segment, parentId, token);
    if (!made)
      return util::HandleError("Could not create folder.", "mkdir failed", made.error(), {{"segment", segment}});
    parentId = made->Id;
    log::Info("Folder created", {{"name", segment}});
  }
  console::Out() << "\u2705 Done!\n" << std::flush;
}

// Unless --force or a dry run is given, the confirmation comes first. A dry run still needs a
// session and a successful lookup, and it prints the id it would delete.
void RmCmd(const Args& args) {
  const std::string& path = args.at(0);
  const bool dryRun = Flags().dryRun;  // looks the object up, asks nothing, deletes nothing
  // Asked before anything is contacted, so a "no" costs nothing.
  if (!dryRun && !GlobalOptions().force &&
      !ops::AskForConfirmation("Are you sure you want to delete '" + path + "'?")) {
    console::Out() << "Operation cancelled.\n" << std::flush;
    return;
  }
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "rm failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto item = api::ResolveItem(apiUrl, token, path);
  if (!item)
    return util::HandleError("Could not find object.", "rm failed to resolve path", item.error(), {{"path", path}});
  if (dryRun) {
    console::Out() << "Deleting object with ID " << item->Id << "... (dry run)\n" << std::flush;
    return;
  }
  console::Out() << "Deleting object with ID " << item->Id << "...\n" << std::flush;
  if (auto r = api::DeleteObject(apiUrl, item->Id, token); !r)
    return util::HandleError("Could not delete object.", "rm failed", r.error(), {{"path", path}});
  console::Out() << "\U0001F5D1\ufe0f  Object deleted.\n" << std::flush;
  log::Info("Object deleted", {{"path", path}, {"id", item->Id}});
}

// The path is split lexically: "docs/a.txt" resolves "docs" and creates "a.txt" there, while a
// bare "a.txt" resolves "." as the parent. --force is passed on to TouchFile.
void TouchCmd(const Args& args) {
  const std::string& path = args.at(0);
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "touch failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  const std::string dir = DirPart(path);
  const std::string name = LastElement(path);
  console::Out() << "\U0001F50D Resolving parent directory '" << dir << "'...\n" << std::flush;
  auto parent = api::ResolveItem(apiUrl, token, dir);
  if (!parent)
    return util::HandleError("Could not find parent directory.", "touch failed", parent.error(), {{"path", dir}});
  if (auto r = ops::TouchFile(apiUrl, parent->Id, name, token, GlobalOptions().force); !r)
    return util::HandleError("Could not create empty file.", "touch failed", r.error(), {{"path", path}});
  console::Out() << "\u2705 File created successfully!\n" << std::flush;
}

// The target folder and new name come from one of three cases. In the first, dest resolves to the
// source itself, which is a case-only rename. In the second, it resolves to an existing folder,
// and the source moves in under its own name. In the third, it resolves to nothing: dest's parent
// must then exist, and its last element becomes the name. An existing file as dest stops the
// command.
void MvCmd(const Args& args) {
  const std::string& source = args.at(0);
  const std::string& dest = args.at(1);
  const bool dryRun = Flags().dryRun;  // every check made, nothing asked, nothing moved
  if (!dryRun && !GlobalOptions().force &&
      !ops::AskForConfirmation("Are you sure you want to move/rename '" + source + "' to '" + dest + "'?")) {
    console::Out() << "Operation cancelled.\n" << std::flush;
    return;
  }
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "mv failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto src = api::ResolveItem(apiUrl, token, source);
  if (!src)
    return util::HandleError("Could not find source object.", "mv failed to resolve source", src.error(),
                             {{"path", source}});
  std::string targetId, newName;
  auto target = api::ResolveItem(apiUrl, token, dest);
  if (target && target->Id == src->Id) {
    // Names match without regard to case, so "r.txt" -> "R.txt" finds the
    // source itself: a rename in place to the destination's last element.
    targetId = src->ParentID;
    // A source with no parent id takes the folder of dest's directory instead. If that lookup
    // fails too, targetId stays empty.
    if (targetId.empty()) {
      auto parent = api::ResolveItem(apiUrl, token, DirPart(dest));
      if (parent) targetId = parent->Id;
    }
    newName = LastElement(dest);
  } else if (target) {
    if (!target->IsFolder)
      return util::HandleError("Destination already exists and is a file.", "mv failed",
                               Error("destination is a file"), {{"path", dest}});
    targetId = target->Id;
    newName = src->Name;
  } else {
    const std::string dir = DirPart(dest);
    auto parent = api::ResolveItem(apiUrl, token, dir);
    if (!parent)
      return util::HandleError("Destination parent folder does not exist.", "mv failed to resolve destination parent",
                               parent.error(), {{"path", dir}});
    targetId = parent->Id;
    newName = LastElement(dest);
  }
  // The dry run comes after every lookup, so it fails on the same missing paths a real run would.
  if (dryRun) {
    console::Out() << "\u2705 Moved '" << src->Name << "' -> '" << dest << "' (dry run)\n" << std::flush;
    return;
  }
  if (auto r = api::MoveObject(apiUrl, src->Id, newName, targetId, 0, token); !r)
    return util::HandleError("Could not move object.", "mv failed", r.error(), {{"source", source}, {"dest", dest}});
  console::Out() << "\u2705 Moved '" << src->Name << "' -> '" << dest << "'\n" << std::flush;
  log::Info("Object moved/renamed", {{"source", source}, {"dest", dest}});
}

// There are three destination cases. A missing dest copies into its parent under dest's last
// element. An existing folder receives the source, with newName left empty. An existing file is
// aimed at through its parent and name, which is refused when the source is a folder.
// ClearConflictDecisions runs first, before the session is fetched.
void CpCmd(const Args& args) {
  const std::string& source = args.at(0);
  const std::string& dest = args.at(1);
  ops::ClearConflictDecisions();
  auto session = auth::GetSession();
  if (!session) return util::HandleError("No active session.", "cp failed", session.error());
  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto src = api::ResolveItem(apiUrl, token, source);
  if (!src)
    return util::HandleError("Could not find source object.", "cp failed to resolve source", src.error(),
                             {{"path", source}});
  std::string targetId, newName;
  if (auto target = api::ResolveItem(apiUrl, token, dest); !target) {
    const std::string dir = DirPart(dest);
    auto parent = api::ResolveItem(apiUrl, token, dir);
    if (!parent)
      return util::HandleError("Destination parent folder does not exist.", "cp failed to resolve destination parent",
                               parent.error(), {{"path", dir}});
    targetId = parent->Id;
    newName = LastElement(dest);
  } else if (target->IsFolder) {
    targetId = target->Id;
  } else {
    if (src->IsFolder)
      return util::HandleError("Cannot copy a folder onto an existing file.", "cp failed",
                               Error("cannot copy folder to file"), {{"source", source}, {"dest", dest}});
    targetId = target->ParentID;
    newName = target->Name;
  }
  console::Out() << "\U0001F680 Starting copy of '" << source << "' to '" << dest << "'...\n" << std::flush;
  auto outcome = ops::CopyRecursive(apiUrl, *src, targetId, newName, token, GlobalOptions().force,
                                    {.transfers = GlobalOptions().transfers, .dryRun = Flags().dryRun});
  if (!outcome)
    return util::HandleError("Copy failed.", "cp failed", outcome.error(), {{"source", source}, {"dest", dest}});
  // When the walk reports quit, the command ends with neither a success line nor a failure record.
  if (outcome->quit) return;
  if (FinishedWithFailures(outcome->failedItems, "Recursive copy finished with failed items", {{"source", source}, {"dest", dest}}))
    return;
  console::Out() << "\u2705 Copy complete!" << (Flags().dryRun ? " (dry run)" : "") << "\n" << std::flush;
  log::Info("Recursive copy completed successfully", {{"source", source}, {"dest", dest}});
}

}  // namespace hv::cli
