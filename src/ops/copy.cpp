/*
 * Copies remote items on the service side and creates empty files. CopyWalk::Copy handles one
 * item: it looks in the destination's cached listing for a name that matches without regard to
 * case and asks through the engine whether to replace it. It then either creates a folder and
 * recurses into the source's children, or copies a file inline or as a job on the engine's pool.
 * Each item made is put into the listing cache at once, so later clash checks in the same walk see
 * it. CopyRecursive builds the walk, copies the top item, then calls Finish, which waits for
 * pooled jobs and counts their failures.
 */
#include "ops/copy.h"

#include <optional>
#include <ostream>
#include <set>

#include "api/client.h"
#include "api/paths.h"
#include "ops/engine.h"
#include "log/log.h"
#include "ops/listings.h"
#include "ops/printer.h"
#include "ops/prompts.h"
#include "platform/platform.h"
#include "util/console.h"

namespace hv::ops {
namespace {

// State of one copy run; apiUrl and token are references, so the caller's strings must outlive the
// walk.
struct CopyWalk {
  const std::string& apiUrl;
  const std::string& token;
  bool force;
  bool dryRun;
  FolderListings listings;
  WalkEngine engine;
  // Failures of folders and of files copied inline; failed pooled jobs are counted by
  // engine.Finish instead.
  int failed = 0;
  // Folders this walk made: a folder copied into itself (or below itself) lists
  // its own copy among its items, which would be copied again without end.
  std::set<std::string> created;

  CopyWalk(const std::string& apiUrl, const std::string& token, bool force, const TransferOptions& options)
      : apiUrl(apiUrl), token(token), force(force), dryRun(options.dryRun), listings(apiUrl, token), engine(options) {}

  // The folder of this name a dry run would copy into, or none ("") when it
  // would be created.
  std::string ExistingFolder(const std::string& parentId, const std::string& name) {
    // In a dry run an empty parent id stands for a folder that would be created, which holds
    // nothing yet.
    if (parentId.empty()) return {};
    auto items = listings.Get(parentId);
    // A parent that cannot be listed is treated like having no such folder: the dry run walks
    // below it as if it would be created.
    if (!items) return {};
    for (const auto& item : **items)
      if (item.IsFolder && api::EqualFold(item.Name, name)) return item.Id;
    return {};
  }

  Status Copy(const api::FileItem& source, const std::string& destId, const std::string& newName) {
    const std::string target = newName.empty() ? source.Name : newName;
    Printer& out = engine.printer;
    auto& pool = engine.pool;
    // 0 copies alongside; 1 replaces a clashing item and is set only after the overwrite question
    // was answered yes.
    int mode = 0;
    // Names that differ only in case clash on the service: such copies never overlap.
    const std::string key = destId + "/" + api::FoldCase(target);
    // Folders are not waited for: they are created here, in this thread, before their children.
    if (pool && !source.IsFolder) pool->WaitForKey(key);
    if (destId.empty()) {
      // A dry run below a folder it would create: nothing there to clash with.
    } else if (auto items = listings.Get(destId); !items) {
      log::Warn("Failed to list destination folder contents during copy conflict check",
                {{"targetParentId", destId}, {"error", items.error()}});
    } else {
      for (const auto& item : **items) {
        if (!api::EqualFold(item.Name, target)) continue;
        // A dry run never asks: when a question would be needed it reports the clash and copies
        // nothing, not even a folder's contents.
        if (dryRun && WouldAsk(force)) {
          out.Line("\u26a0\ufe0f  '" + console::Printable(target) + "' already exists. (dry run)");
          return {};
        }
        const Overwrite answer = engine.Ask(target, force);
        if (answer == Overwrite::Quit) {
          engine.quit = true;
          return {};
        }
        if (answer == Overwrite::No) {
          out.Line("Skipping copy of '" + console::Printable(target) + "'");
          log::Info("Copy skipped by user", {{"item", target}});
          return {};
        }
        // The first matching name decides; further matches are not looked at.
        mode = 1;
        break;
      }
    }

    if (source.IsFolder && dryRun) {
      out.Line("\U0001F4C2 Copying folder: " + console::Printable(source.Name) + " -> " + console::Printable(target) +
               "... (dry run)");
      // Empty when the folder would be created, so the children's clash checks are skipped below
      // it.
      const std::string folderId = ExistingFolder(destId, target);
      auto children = api::ListFiles(apiUrl, token, source.Id);
      if (!children) return Fail("could not list content of '" + source.Name + "'", children.error());
      for (const auto& child : *children) {
        if (auto r = Copy(child, folderId, ""); !r) {
          ++failed;
          out.Line("\u26a0\ufe0f  Failed processing '" + console::Printable(child.Name) +
                   "': " + console::Printable(r.error().message()));
        }
      }
      return {};
    }
    if (source.IsFolder) {
      out.Line("\U0001F4C2 Copying folder: " + console::Printable(source.Name) + " -> " + console::Printable(target) +
               "...");
      log::Info("Copying remote folder recursively", {{"name", source.Name}, {"target", target}});
      // mode plays no part for folders: a folder is always created, even beside a clashing item.
      auto folder = api::CreateFolder(apiUrl, target, destId, token);
      if (!folder) {
        log::Error("Failed to create remote folder during copy", {{"name", target}, {"error", folder.error()}});
        return Fail("could not create folder '" + target + "'", folder.error());
      }
      // Recorded in the destination's listing so a later sibling of the same name is seen as a
      // clash.
      listings.Put(destId, *folder);
      created.insert(folder->Id);
      auto children = api::ListFiles(apiUrl, token, source.Id);
      if (!children) {
        log::Error("Failed to list remote source folder content during copy",
                   {{"folder", source.Name}, {"error", children.error()}});
        return Fail("could not list content of '" + source.Name + "'", children.error());
      }
      for (const auto& child : *children) {
        // Stops taking children once the user quit or the engine stopped; items already made stay.
        if (!engine.Going()) break;
        // Skips the copy this walk just made when the destination lies inside the source.
        if (created.contains(child.Id)) continue;
        if (auto r = Copy(child, folder->Id, ""); !r) {
          ++failed;
          out.Line("\u26a0\ufe0f  Failed processing '" + console::Printable(child.Name) +
                   "': " + console::Printable(r.error().message()));
        }
      }
      return {};
    }

    const std::string startLine = "\U0001F4C4 Copying file: ./" + console::Printable(source.Name) + " -> " +
                                  console::Printable(destId) + "/" + console::Printable(target) +
                                  " (Mode: " + std::to_string(mode) + ")";
    if (dryRun) {
      out.Line(startLine + " (dry run)");
      return {};
    }
    api::FileItem made = source;
    made.Name = target;
    made.ParentID = destId;
    // Without a pool the copy runs inline, and the listing learns of it only when it succeeded.
    if (!pool) {
      out.Line(startLine);
      auto r = api::CopyObject(apiUrl, source.Id, target, destId, mode, token);
      if (r) listings.Put(destId, made);
      return r;
    }
    // Known from here on, as if done: later clash checks see it as the walk decided it.
    listings.Put(destId, made);
    FileJob job;
    job.name = console::Printable(target);
    job.key = key;
    job.startLine = startLine;
    job.doneLine = "\u2705 Copied: " + console::Printable(target);
    job.failLine = [name = source.Name](const Error& e) {
      return "\u26a0\ufe0f  Failed processing '" + console::Printable(name) + "': " + console::Printable(e.message());
    };
    // Everything is captured by value because the job may run after this call returns; the stop
    // token and progress callback go unused.
    job.run = [api = apiUrl, tok = token, id = source.Id, target, destId, mode](std::stop_token,
                                                                              const api::ProgressCallback&) {
      return api::CopyObject(api, id, target, destId, mode, tok);
    };
    pool->Submit(std::move(job));
    // Success here means only that the job was queued; its outcome shows through failLine and the
    // count Finish returns.
    return {};
  }

};

}  // namespace

Result<WalkOutcome> CopyRecursive(const std::string& apiUrl, const api::FileItem& source,
                                  const std::string& destFolderId, const std::string& newName,
                                  const std::string& token, bool force, const TransferOptions& options) {
  TransferOptions used = options;
  // A single file has nothing to run side by side, so one transfer slot is enough.
  if (!source.IsFolder) used.transfers = 1;
  CopyWalk walk(apiUrl, token, force, used);
  auto r = walk.Copy(source, destFolderId, newName);
  // Called before the error check so queued jobs end, and are counted, even when the top item
  // failed.
  const int failedFiles = walk.engine.Finish();
  if (!r) return Fail(r.error());
  return WalkOutcome{walk.failed + failedFiles, walk.engine.quit};
}

Status TouchFile(const std::string& apiUrl, const std::string& folderId, const std::string& name,
                 const std::string& token, bool force) {
  log::Info("Touching file", {{"name", name}, {"parentId", folderId}});
  auto& out = console::Out();
  // The question comes only when the name already exists; force is handed to askForOverwrite to
  // decide it.
  if (!fileExistsOnRemote(apiUrl, token, folderId, name) || askForOverwrite(name, force)) {
    out << "\U0001F4C4 Creating empty file: " << name << "...\n" << std::flush;
    return api::CreateEmptyFile(apiUrl, name, folderId, token);
  }
  out << "Skipping touch for '" << console::Printable(name) << "'\n" << std::flush;
  log::Info("Touch skipped by user", {{"file", name}});
  return {};
}

}  // namespace hv::ops
