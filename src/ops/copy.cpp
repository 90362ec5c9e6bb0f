#include "ops/copy.h"

#include <ostream>
#include <set>

#include "api/client.h"
#include "api/paths.h"
#include "log/log.h"
#include "ops/listings.h"
#include "ops/prompts.h"
#include "util/console.h"

namespace hv::ops {
namespace {

struct CopyWalk {
  const std::string& apiUrl;
  const std::string& token;
  bool force;
  FolderListings listings;
  int failed = 0;
  // Folders this walk made: a folder copied into itself (or below itself) lists
  // its own copy among its items, which would be copied again without end.
  std::set<std::string> created;

  Status Copy(const api::FileItem& source, const std::string& destId, const std::string& newName) {
    const std::string target = newName.empty() ? source.Name : newName;
    auto& out = console::Out();
    int mode = 0;
    if (auto items = listings.Get(destId); !items) {
      log::Warn("Failed to list destination folder contents during copy conflict check",
                {{"targetParentId", destId}, {"error", items.error()}});
    } else {
      for (const auto& item : **items) {
        if (!api::EqualFold(item.Name, target)) continue;
        if (!askForOverwrite(target, force)) {
          out << "Skipping copy of '" << console::Printable(target) << "'\n" << std::flush;
          log::Info("Copy skipped by user", {{"item", target}});
          return {};
        }
        mode = 1;
        break;
      }
    }

    if (source.IsFolder) {
      out << "\U0001F4C2 Copying folder: " << console::Printable(source.Name) << " -> " << console::Printable(target) << "...\n" << std::flush;
      log::Info("Copying remote folder recursively", {{"name", source.Name}, {"target", target}});
      auto folder = api::CreateFolder(apiUrl, target, destId, token);
      if (!folder) {
        log::Error("Failed to create remote folder during copy", {{"name", target}, {"error", folder.error()}});
        return Fail("could not create folder '" + target + "'", folder.error());
      }
      listings.Put(destId, *folder);
      created.insert(folder->Id);
      auto children = api::ListFiles(apiUrl, token, source.Id);
      if (!children) {
        log::Error("Failed to list remote source folder content during copy",
                   {{"folder", source.Name}, {"error", children.error()}});
        return Fail("could not list content of '" + source.Name + "'", children.error());
      }
      for (const auto& child : *children) {
        if (created.contains(child.Id)) continue;
        if (auto r = Copy(child, folder->Id, ""); !r) {
          ++failed;
          out << "\u26a0\ufe0f  Failed processing '" << console::Printable(child.Name) << "': " << console::Printable(r.error().message()) << "\n"
              << std::flush;
        }
      }
      return {};
    }

    out << "\U0001F4C4 Copying file: ./" << console::Printable(source.Name) << " -> " << console::Printable(destId) << "/" << console::Printable(target)
        << " (Mode: " << mode << ")\n" << std::flush;
    auto r = api::CopyObject(apiUrl, source.Id, target, destId, mode, token);
    if (r) {
      api::FileItem made = source;
      made.Name = target;
      made.ParentID = destId;
      listings.Put(destId, made);
    }
    return r;
  }
};

}  // namespace

Result<WalkOutcome> CopyRecursive(const std::string& apiUrl, const api::FileItem& source,
                                  const std::string& destFolderId, const std::string& newName,
                                  const std::string& token, bool force) {
  CopyWalk walk{apiUrl, token, force, FolderListings(apiUrl, token)};
  if (auto r = walk.Copy(source, destFolderId, newName); !r) return Fail(r.error());
  return WalkOutcome{walk.failed};
}

Status TouchFile(const std::string& apiUrl, const std::string& folderId, const std::string& name,
                 const std::string& token, bool force) {
  log::Info("Touching file", {{"name", name}, {"parentId", folderId}});
  auto& out = console::Out();
  if (!fileExistsOnRemote(apiUrl, token, folderId, name) || askForOverwrite(name, force)) {
    out << "\U0001F4C4 Creating empty file: " << name << "...\n" << std::flush;
    return api::CreateEmptyFile(apiUrl, name, folderId, token);
  }
  out << "Skipping touch for '" << console::Printable(name) << "'\n" << std::flush;
  log::Info("Touch skipped by user", {{"file", name}});
  return {};
}

}  // namespace hv::ops
