/*
 * Runs a one-way folder sync in either direction. SyncRun checks both tops, makes the remote top
 * if a put needs it, and compares the trees. Plan then walks the comparison in order: it sends new
 * and changed files through the WalkEngine, makes destination folders on demand through
 * MakeFolder, counts failures, and collects entries only the destination holds. After
 * engine_.Finish, Extras lists those extras as kept or deletes them. remoteDirs_, localDirs_,
 * names_ and badFolders_ are the state Plan, MakeFolder and Send share, keyed by path relative to
 * the top.
 */
#include "ops/sync.h"

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "api/client.h"
#include "api/paths.h"
#include "log/log.h"
#include "ops/diff.h"
#include "ops/names.h"
#include "ops/transfer.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/utils.h"

namespace hv::ops {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDry = " (dry run)";

// Example: "a/b/c" gives "a/b", and a top-level "c" gives "", the key of the top folder in
// remoteDirs_ and localDirs_.
std::string ParentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string LastOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The '/' test keeps "ab/x" from counting as under "a"; a path is never under itself.
bool Under(const std::string& rel, const std::string& folder) {
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

class SyncRun {
 public:
  SyncRun(const std::string& apiUrl, const std::string& token, const SyncOptions& options)
      : apiUrl_(apiUrl),
        token_(token),
        options_(options),
        put_(options.direction == SyncDirection::Put),
        dry_(options.transfer.dryRun),
        stop_(options.transfer.stop ? *options.transfer.stop : platform::InterruptToken()),
        engine_(options.transfer) {}

  std::expected<SyncSummary, SyncError> Run(const fs::path& local, const std::string& remote) {
    Printer& out = engine_.printer;
    std::error_code ec;
    const auto st = fs::status(local, ec);
    // A status error or a not-found type both mean the local side is missing: fatal for put, while
    // get creates it further down.
    const bool localExists = !ec && st.type() != fs::file_type::not_found;
    if (put_ && !localExists)
      return std::unexpected(SyncError{"Could not find source folder.",
                                       Error("stat " + Utf8(local) + ": " + (ec ? ec.message() : "no such file or directory"))});
    if (localExists && !fs::is_directory(st))
      return std::unexpected(SyncError{put_ ? "Source is not a folder." : "Destination is not a folder.",
                                       Error(Utf8(local) + " is not a folder")});

    std::optional<std::string> remoteId;
    // A failed resolve is treated as a missing remote: fatal for get, while put creates the path.
    auto item = api::ResolveItem(apiUrl_, token_, remote);
    if (item) {
      if (!item->IsFolder)
        return std::unexpected(SyncError{put_ ? "Destination is not a folder." : "Source is not a folder.",
                                         Error("'" + remote + "' is a file")});
      remoteId = item->Id;
    } else if (!put_) {
      return std::unexpected(SyncError{"Could not find source folder.", item.error()});
    } else {
      auto made = MakeRemotePath(remote);
      if (!made) return std::unexpected(SyncError{"Could not create destination folder.", made.error()});
      remoteId = *made;
    }
    if (!put_ && !localExists) {
      if (dry_) {
        out.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(local)) + kDry);
      } else {
        out.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(local)));
        fs::create_directories(local, ec);
        if (ec)
          return std::unexpected(
              SyncError{"Could not create local directory.", Error("mkdir " + Utf8(local) + ": " + ec.message())});
      }
    }

    DiffOptions compare;
    compare.recursive = true;
    compare.filter = options_.transfer.filter;
    compare.quiet = true;
    compare.hidden = true;
    // What the destination alone holds is one object, unless filters must
    // choose among what it holds: only then is it walked.
    compare.walkLocalOnly = put_ || !compare.filter.Empty();
    // Example: a put without filters does not walk remote-only folders, so each one becomes a
    // single extra.
    compare.walkRemoteOnly = !put_ || !compare.filter.Empty();
    const bool haveLocal = localExists;
    // A dry-run put to a missing remote gets an empty id from MakeRemotePath; there is nothing to
    // list, so the remote side is compared as absent.
    const bool haveRemote = remoteId && !remoteId->empty();
    TreeSide failedSide = TreeSide::Local;
    auto compared = CompareTrees(apiUrl_, token_, haveLocal ? &local : nullptr, haveRemote ? &*remoteId : nullptr,
                                 compare, &failedSide);
    if (!compared) {
      // Maps the side that failed to source or destination: for put the local side is the source,
      // for get the remote one.
      const bool source = (failedSide == TreeSide::Local) == put_;
      return std::unexpected(SyncError{std::string("Could not compare folders: the ") +
                                           (source ? "source" : "destination") +
                                           " could not be listed in full; nothing was sent or deleted.",
                                       compared.error()});
    }

    // The top is key "" in both maps, so MakeFolder's recursion stops there; an empty remote id
    // here makes MakeFolder only announce folders below it.
    remoteDirs_[""] = remoteId.value_or("");
    localDirs_[""] = local;
    Plan(*compared);
    // Extras runs only after Finish has returned the engine's failure count, so those failures are
    // already in summary_.failed when it decides whether to delete.
    const int poolFailed = engine_.Finish();
    summary_.failed += poolFailed;
    // In a dry run sent stays 0 and bytes keeps the planned total Send added.
    if (!dry_) {
      summary_.sent = sent_.load();
      summary_.bytes = bytes_.load();
    }
    Extras(*compared);
    log::Info("Sync finished", {{"sent", summary_.sent},
                                {"unchanged", summary_.unchanged},
                                {"deleted", summary_.deleted},
                                {"failed", summary_.failed}});
    return summary_;
  }

 private:
  // Every missing folder of a remote path, as mkdir makes them. Empty in a
  // dry run: the folder would be made, so nothing is there yet.
  Result<std::string> MakeRemotePath(const std::string& path) {
    auto root = api::ResolveItem(apiUrl_, token_, "/");
    if (!root) return Fail(root.error());
    std::string parentId = root->Id;
    std::string walked;
    bool missing = false;
    for (const std::string& segment : api::PathElements(path)) {
      walked = api::CleanPath(walked.empty() ? segment : walked + "/" + segment);
      // Once one segment is missing, every later one must be missing too, so no more lookups are
      // made.
      if (!missing) {
        if (auto found = api::ResolveItem(apiUrl_, token_, "/" + walked)) {
          if (!found->IsFolder) return Fail("'/" + walked + "' is a file");
          parentId = found->Id;
          continue;
        }
        missing = true;
      }
      if (dry_) {
        engine_.printer.Line("   \u2728 Creating folder: " + segment + "..." + kDry);
        // A dry run only announces the folder; the cleared id makes every deeper segment be
        // announced too, and the function returns "".
        parentId.clear();
        continue;
      }
      engine_.printer.Line("   \u2728 Creating folder: " + segment + "...");
      auto made = api::CreateFolder(apiUrl_, segment, parentId, token_);
      if (!made) return Fail(made.error());
      parentId = made->Id;
    }
    return parentId;
  }

  bool SourceHas(const DiffEntry& e) const { return put_ ? !e.local.empty() : e.remote.has_value(); }
  bool DestHas(const DiffEntry& e) const { return put_ ? e.remote.has_value() : !e.local.empty(); }
  bool IsFolder(const DiffEntry& e) const {
    // Reads the type from the source side when it holds the entry, otherwise from the destination;
    // e.remote is dereferenced only where that side is present.
    return SourceHas(e) ? (put_ ? e.localFolder : e.remote->IsFolder) : (put_ ? e.remote->IsFolder : e.localFolder);
  }

  void FailLine(const std::string& name, const std::string& message) {
    engine_.printer.Line((put_ ? "\u26a0\ufe0f  Failed processing '" : "\u26a0\ufe0f  Could not download '") +
                         console::Printable(name) + "': " + console::Printable(message));
  }

  // Makes the destination folder of rel (and the ones above it), once.
  bool MakeFolder(const std::string& rel) {
    // A folder that failed once is never tried again, and recursion ends at known folders, which
    // always include the top "".
    if (badFolders_.contains(rel)) return false;
    if (put_ ? remoteDirs_.contains(rel) : localDirs_.contains(rel)) return true;
    const std::string parent = ParentOf(rel);
    // Parents are made first. A failed parent marks this folder bad too, with no new failure
    // counted, since the parent's failure was already reported.
    if (!MakeFolder(parent)) {
      badFolders_.insert(rel);
      return false;
    }
    // The source-side name Plan recorded wins, so the new folder keeps the source spelling;
    // without one, the last element of rel is used.
    const std::string name = names_.contains(rel) ? names_[rel] : LastOf(rel);
    Printer& out = engine_.printer;
    if (put_) {
      const std::string& parentId = remoteDirs_[parent];
      // Under a folder a dry run only announced, the parent id is empty, so this one is only
      // announced as well; recording "" passes that on to its children.
      if (dry_ || parentId.empty()) {
        out.Line("\U0001F4C2 Creating remote folder: " + console::Printable(name) + "..." + kDry);
        remoteDirs_[rel] = "";
        return true;
      }
      out.Line("\U0001F4C2 Creating remote folder: " + console::Printable(name) + "...");
      auto folder = api::CreateFolder(apiUrl_, name, parentId, token_);
      if (!folder) {
        log::Error("Failed to create remote folder", {{"name", name}, {"error", folder.error()}});
        FailLine(name, Error::Wrap("could not create folder '" + name + "'", folder.error()).message());
        ++summary_.failed;
        badFolders_.insert(rel);
        return false;
      }
      remoteDirs_[rel] = folder->Id;
      return true;
    }
    // localDirs_[parent] is set here because MakeFolder(parent) returned true.
    const fs::path target = localDirs_[parent] / PathFromUtf8(name);
    if (dry_) {
      out.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(target)) + kDry);
      localDirs_[rel] = target;
      return true;
    }
    out.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(target)));
    std::error_code ec;
    // create_directory is enough because the parent already exists.
    fs::create_directory(target, ec);
    if (ec) {
      FailLine(name, "could not create local folder '" + Utf8(target) + "': " + ec.message());
      ++summary_.failed;
      badFolders_.insert(rel);
      return false;
    }
    localDirs_[rel] = target;
    return true;
  }

  void Send(const DiffEntry& e) {
    const std::string parent = ParentOf(e.path);
    if (!MakeFolder(parent)) {
      ++summary_.failed;  // its folder could not be made (said once, for the folder)
      return;
    }
    Printer& out = engine_.printer;
    if (put_) {
      // An existing file keeps the service's spelling of its name: the service
      // takes names without regard to case, so this is the same file.
      const std::string name = e.remote ? e.remote->Name : Utf8(e.local.filename());
      const std::string& destId = remoteDirs_[parent];
      // A missing local byte count counts as 0 bytes.
      const std::int64_t bytes = e.row.LocalBytes.value_or(0);
      if (dry_) {
        out.Line(DryUploadLine(engine_, e.local, name, e.path));
        ++summary_.toSend;
        summary_.bytes += bytes;
        return;
      }
      // The callback counts a finished upload into the atomic sent_ and bytes_, which Run reads
      // after engine_.Finish.
      auto r = SendUpload(engine_, apiUrl_, token_, e.local, name, destId, e.path, [this, bytes] {
        ++sent_;
        bytes_ += bytes;
      });
      if (!r) {
        ++summary_.failed;
        FailLine(Utf8(e.local.filename()), r.error().message());
      }
      return;
    }
    const api::FileItem& item = *e.remote;
    // A new file goes into its parent's local folder under the remote name; an existing one is
    // written at its own local path.
    const fs::path target = e.local.empty() ? localDirs_[parent] / PathFromUtf8(item.Name) : e.local;
    if (dry_) {
      out.Line(DryDownloadLine(item, target));
      ++summary_.toSend;
      summary_.bytes += item.Size;
      return;
    }
    auto r = SendDownload(engine_, apiUrl_, token_, item, target, [this, bytes = item.Size] {
      ++sent_;
      bytes_ += bytes;
    });
    if (!r) {
      ++summary_.failed;
      FailLine(item.Name, r.error().message());
    }
  }

  void Plan(const TreeComparison& compared) {
    const bool filtered = !options_.transfer.filter.Empty();
    for (const auto& e : compared.entries) {
      // Checked before each entry: a stopped engine or Ctrl+C ends planning, and interrupted_ then
      // blocks every deletion.
      if (!engine_.Going() || stop_.stop_requested()) {
        interrupted_ = true;
        break;
      }
      // Folders alone do not count: a source of empty folders (or none that
      // the rules take a file from) would otherwise empty the destination.
      if (SourceHas(e) && !IsFolder(e)) sourceEmpty_ = false;
      // Below a folder that failed, or whose name cannot be a local one.
      bool skip = false;
      // Each file below a bad folder counts as one failure; folders below it add nothing.
      for (const auto& bad : badFolders_) skip = skip || Under(e.path, bad);
      if (skip) {
        if (!IsFolder(e)) ++summary_.failed;
        continue;
      }
      bool quietSkip = false;
      // Nothing below a local link folder is done or counted; the link itself was reported once
      // when it was found.
      for (const auto& link : linkFolders_) quietSkip = quietSkip || Under(e.path, link);
      if (quietSkip) continue;
      // A destination folder that is a link leads out of the tree: nothing is
      // written or deleted through it.
      if (!put_ && e.localLink && e.localFolder) {
        FailLine(e.path, "a link on the local side; not entered");
        ++summary_.failed;
        linkFolders_.insert(e.path);
        continue;
      }
      // A folder the comparison did not enter (a link loop): a failed item,
      // never made on the other side.
      if (!e.failure.empty()) {
        FailLine(e.path, e.failure);
        ++summary_.failed;
        badFolders_.insert(e.path);
        continue;
      }
      if (!put_ && e.remote && e.local.empty()) {
        // Only a get that makes a new local item checks the remote name; a rejected folder name
        // marks the folder bad, so what it holds is skipped as failures.
        if (auto ok = CheckLocalName(e.remote->Name); !ok) {
          FailLine(e.remote->Name, ok.error().message());
          ++summary_.failed;
          if (e.remote->IsFolder) badFolders_.insert(e.path);
          continue;
        }
      }
      if (e.row.Status == "TYPE_MISMATCH") {
        FailLine(e.path, "a file and a folder have this name");
        ++summary_.failed;
        continue;
      }
      if (SourceHas(e) && DestHas(e)) {
        if (IsFolder(e)) {
          // A folder both sides hold is recorded as an existing destination folder, so MakeFolder
          // never creates it.
          if (put_) remoteDirs_[e.path] = e.remote->Id;
          else localDirs_[e.path] = e.local;
        } else if (e.row.Status == "OK") {
          ++summary_.unchanged;
        } else {
          Send(e);
        }
        continue;
      }
      if (SourceHas(e)) {
        // Made as its own name on the source side spells it.
        names_[e.path] = put_ ? Utf8(e.local.filename()) : e.remote->Name;
        if (IsFolder(e)) {
          // With filters a folder is made only for the files it takes.
          if (!filtered) MakeFolder(e.path);
        } else {
          Send(e);
        }
        continue;
      }
      // Only the destination holds it. Without filters a folder is one object
      // (never walked); with them, only the files they take are extras.
      if (IsFolder(e) && filtered) continue;
      // These pointers point into compared.entries, which Run keeps alive through the later Extras
      // call.
      extras_.push_back(&e);
    }
  }

  void Extras(const TreeComparison& compared) {
    Printer& out = engine_.printer;
    auto shown = [&](const DiffEntry& e) { return console::Printable(e.path) + (IsFolder(e) ? "/" : ""); };
    // Without deleteExtras every extra is only listed as kept.
    if (!options_.deleteExtras) {
      for (const DiffEntry* e : extras_) out.Line("\U0001F4CC Not in the source, kept: " + shown(*e));
      return;
    }
    std::string refused;
    // Only the first reason that applies is reported: with 2 failures and an interruption, only
    // the failures are named.
    if (summary_.failed > 0) {
      refused = "Nothing deleted: " + std::to_string(summary_.failed) + " item(s) failed.";
    } else if (interrupted_) {
      refused = "Nothing deleted: the sync was interrupted.";
    } else if (compared.unreadable > 0) {
      // Only local entries can be half read: the source of put, the destination of get.
      refused = std::string("Nothing deleted: the ") + (put_ ? "source" : "destination") +
                " could not be listed in full (" + std::to_string(compared.unreadable) + " unreadable item(s)).";
    } else if (sourceEmpty_ && !extras_.empty()) {
      refused = "Nothing deleted: the source holds no file.";
    } else if (options_.maxDelete >= 0 && static_cast<int>(extras_.size()) > options_.maxDelete) {
      refused = "Nothing deleted: " + std::to_string(extras_.size()) + " objects to delete, more than --max-delete " +
                std::to_string(options_.maxDelete) + ".";
    }
    if (!refused.empty()) {
      out.Line("\u274c " + refused + (dry_ ? kDry : ""));
      log::Warn("Sync deleted nothing", {{"reason", refused}});
      for (const DiffEntry* e : extras_) out.Line("\U0001F4CC Not in the source, kept: " + shown(*e));
      // In a dry run the refusal is shown but not stored, so SyncJson reports no error for it.
      if (!dry_) summary_.refused = refused;
      return;
    }
    for (std::size_t i = 0; i < extras_.size(); ++i) {
      const DiffEntry* e = extras_[i];
      // Ctrl+C between deletions ends them: what is left stays.
      if (!dry_ && stop_.stop_requested()) {
        refused = "Deletions stopped: the sync was interrupted after " + std::to_string(summary_.deleted) + " of " +
                  std::to_string(extras_.size()) + ".";
        out.Line("\u274c " + refused);
        log::Warn("Sync stopped deleting", {{"deleted", summary_.deleted}, {"left", static_cast<std::int64_t>(extras_.size() - i)}});
        for (std::size_t k = i; k < extras_.size(); ++k) out.Line("\U0001F4CC Not in the source, kept: " + shown(*extras_[k]));
        summary_.refused = refused;
        return;
      }
      if (dry_) {
        out.Line("\U0001F5D1\ufe0f  Deleted: " + shown(*e) + kDry);
        ++summary_.toDelete;
        continue;
      }
      Status r;
      if (put_) {
        r = api::DeleteObject(apiUrl_, e->remote->Id, token_);
      } else {
        std::error_code ec;
        // remove_all takes a link away as itself, never what it points to.
        fs::remove_all(e->local, ec);
        if (ec) r = Fail(ec.message());
      }
      if (!r) {
        out.Line("\u26a0\ufe0f  Could not delete '" + shown(*e) + "': " + console::Printable(r.error().message()));
        ++summary_.failed;
        continue;
      }
      out.Line("\U0001F5D1\ufe0f  Deleted: " + shown(*e));
      log::Info("Sync deleted an extra", {{"path", e->path}});
      ++summary_.deleted;
    }
  }

  const std::string& apiUrl_;
  const std::string& token_;
  // Held by reference, so the caller's strings and options must outlive the run; RunSync uses the
  // run within a single call.
  const SyncOptions& options_;
  const bool put_;
  const bool dry_;
  std::stop_token stop_;  // Ctrl+C, unless the caller brings its own stop
  WalkEngine engine_;
  SyncSummary summary_;
  // Counted by upload and download callbacks and read by Run only after engine_.Finish.
  std::atomic<int> sent_{0};
  std::atomic<std::int64_t> bytes_{0};
  // The destination folders known so far by their path below the top: remote
  // identifiers ("" for one a dry run would make) or local paths.
  std::map<std::string, std::string> remoteDirs_;
  std::map<std::string, fs::path> localDirs_;
  std::map<std::string, std::string> names_;  // source-side names of what is made
  std::set<std::string> badFolders_;
  std::set<std::string> linkFolders_;  // local links to folders, never entered by get
  std::vector<const DiffEntry*> extras_;
  bool sourceEmpty_ = true;
  bool interrupted_ = false;
};

}  // namespace

std::expected<SyncSummary, SyncError> RunSync(const std::string& apiUrl, const std::string& token, const fs::path& local,
                                              const std::string& remote, const SyncOptions& options) {
  log::Info("Starting sync", {{"direction", std::string(options.direction == SyncDirection::Put ? "put" : "get")},
                              {"local", Utf8(local)},
                              {"remote", remote},
                              {"delete", std::string(options.deleteExtras ? "true" : "false")},
                              {"dryRun", std::string(options.transfer.dryRun ? "true" : "false")}});
  SyncRun run(apiUrl, token, options);
  return run.Run(local, remote);
}

std::string SyncSummaryLine(const SyncSummary& s, bool dryRun) {
  if (dryRun)
    return "\U0001F50E Dry run: " + std::to_string(s.toSend) + " to send, " + std::to_string(s.toDelete) + " to delete.";
  return "\u2705 Sync complete: " + std::to_string(s.sent) + " sent, " + std::to_string(s.unchanged) + " unchanged, " +
         std::to_string(s.deleted) + " deleted, " + std::to_string(s.failed) + " failed (" +
         util::HumanizeBytes(s.bytes) + ").";
}

std::string SyncJson(const SyncSummary& s, bool dryRun) {
  // In a dry run the planned counts fill the sent and deleted keys, so the JSON keeps the same
  // shape.
  nlohmann::ordered_json doc = {{"sent", dryRun ? s.toSend : s.sent},
                        {"unchanged", s.unchanged},
                        {"deleted", dryRun ? s.toDelete : s.deleted},
                        {"failed", s.failed},
                        {"bytes", s.bytes}};
  if (dryRun) doc["dry_run"] = true;
  if (!s.refused.empty()) doc["error"] = s.refused;
  // The replace handler turns invalid UTF-8 in a path or message into a replacement character
  // instead of throwing; -1 writes the document on one line.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace hv::ops
