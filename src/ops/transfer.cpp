#include "ops/transfer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <ostream>
#include <system_error>
#include <vector>

#include "api/client.h"
#include "api/download_state.h"
#include "api/paths.h"
#include "api/upload_state.h"
#include "log/log.h"
#include "ops/listings.h"
#include "ops/engine.h"
#include "ops/names.h"
#include "ops/prompts.h"
#include "platform/own_file.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/utils.h"

namespace hv::ops {
namespace fs = std::filesystem;

// The files that keep interrupted uploads and downloads resumable: this
// program's bookkeeping, not the user's data. A name alone proves nothing (a
// user may have a file called so); only content this program wrote does.
bool IsBookkeeping(const fs::path& entry, std::string_view name) {
  if (!name.starts_with(".")) return false;
  if (name.ends_with(".hvupload")) return api::IsOwnResumeState(entry);
  if (name.ends_with(".hvdownload") || name.ends_with(".hvdownload.info")) return api::IsOwnPartial(entry);
  return false;
}

namespace {

bool HasFileNamed(const std::vector<api::FileItem>& items, const std::string& name) {
  return std::any_of(items.begin(), items.end(),
                     [&](const api::FileItem& i) { return i.Name == name && !i.IsFolder; });
}

// The name a local path gives its remote copy. "." and ".." (and a trailing
// slash) would otherwise name nothing useful, so they take the folder's real name.
std::string LocalName(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::string name = Utf8(p.filename());
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec).lexically_normal();
    if (!ec) {
      if (!abs.has_filename() && abs.has_parent_path()) abs = abs.parent_path();
      if (!abs.filename().empty()) name = Utf8(abs.filename());
    }
  }
  return name;
}

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

// Entries of a local folder, sorted by name as bytes, hidden ones included.
Result<std::vector<fs::path>> SortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> named;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail("open " + Utf8(dir) + ": " + ErrorText(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = Utf8(it->path().filename());
    if (!IsBookkeeping(it->path(), name)) named.emplace_back(std::move(name), it->path());
  }
  if (ec) return Fail("read " + Utf8(dir) + ": " + ErrorText(ec));
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(named.size());
  for (auto& [name, path] : named) out.push_back(std::move(path));
  return out;
}

// Two names of one folder that differ only in case may be one file on the
// disk or the service: their transfers never overlap.
std::string TargetKey(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/" + api::FoldCase(name);
}

std::string Below(const std::string& below, const std::string& name) {
  return below.empty() ? name : below + "/" + name;
}

// The prompt's first line, for a dry run that asks nothing.
std::string DryClashLine(const std::string& name) {
  return "\u26a0\ufe0f  '" + console::Printable(name) + "' already exists. (dry run)";
}

// Whether a local folder holds a file the filter takes, at any depth: with
// filters, only such folders are created on the other side.
bool HoldsTakenFile(const PathFilter& filter, const fs::path& dir, const std::string& below, int depth = 0) {
  if (depth > 64) return true;  // too deep to tell: walked as any other
  auto entries = SortedEntries(dir);
  if (!entries) return true;  // the walk itself reports it
  for (const auto& entry : *entries) {
    const std::string rel = Below(below, Utf8(entry.filename()));
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      if (filter.WalksFolder(rel) && HoldsTakenFile(filter, entry, rel, depth + 1)) return true;
    } else if (filter.TakesFile(rel)) {
      return true;
    }
  }
  return false;
}

struct UploadWalk {
  const std::string& apiUrl;
  const std::string& token;
  bool force;
  WalkEngine& engine;
  const TransferOptions& options;
  FolderListings listings;
  int failed = 0;
  // The folders being uploaded, outermost first: a link back to one of them
  // would make the walk endless.
  std::vector<std::pair<platform::FolderKey, fs::path>> open;

  // rel: the path from the top folder (its name first), as the lines of several transfers show it;
  // below: the path under the source folder, as the filter sees it ("" for the top).
  // destId is empty in a dry run below a folder that would be created.
  Status Upload(const fs::path& localPath, const std::string& destId, const std::string& rel,
                const std::string& below) {
    std::error_code ec;
    const auto st = fs::status(localPath, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      const std::string cause = ec ? ErrorText(ec) : "No such file or directory";
      return Fail("could not read local path '" + Utf8(localPath) + "': " + cause);
    }
    const std::string name = LocalName(localPath);
    Printer& out = engine.printer;
    const PathFilter& filter = options.filter;
    if (fs::is_directory(st)) {
      if (!below.empty() && !filter.Empty() && !filter.WalksFolder(below)) return {};
      auto key = platform::FolderIdentity(localPath);
      if (!key) return Fail("could not read local path '" + Utf8(localPath) + "'", key.error());
      for (const auto& [seen, where] : open)
        if (seen == *key)
          return Fail("link loop: '" + Utf8(localPath) + "' leads back to '" + Utf8(where) + "'");
      if (!filter.Empty() && !HoldsTakenFile(filter, localPath, below)) return {};
      std::string folderId;
      if (options.dryRun) {
        out.Line("\U0001F4C2 Creating remote folder: " + console::Printable(name) + "... (dry run)");
        folderId = ExistingFolder(destId, name);
      } else {
        out.Line("\U0001F4C2 Creating remote folder: " + console::Printable(name) + "...");
        log::Info("Creating remote folder", {{"name", name}});
        auto folder = api::CreateFolder(apiUrl, name, destId, token);
        if (!folder) {
          log::Error("Failed to create remote folder", {{"name", name}, {"error", folder.error()}});
          return Fail("could not create folder '" + name + "'", folder.error());
        }
        listings.Put(destId, *folder);
        folderId = folder->Id;
      }
      auto entries = SortedEntries(localPath);
      if (!entries) return Fail(entries.error());
      open.emplace_back(*key, localPath);
      for (const auto& entry : *entries) {
        if (!engine.Going()) break;
        const std::string entryName = Utf8(entry.filename());
        if (auto r = Upload(entry, folderId, rel + "/" + entryName, Below(below, entryName)); !r) {
          ++failed;
          out.Line("\u26a0\ufe0f  Failed processing '" + console::Printable(entryName) +
                   "': " + console::Printable(r.error().message()));
        }
      }
      open.pop_back();
      return {};
    }
    if (!filter.Empty() && !filter.TakesFile(below.empty() ? name : below)) return {};
    const std::string key = TargetKey(destId, name);
    if (engine.pool) engine.pool->WaitForKey(key);
    const bool exists = !destId.empty() && Exists(destId, name);
    if (options.dryRun) {
      out.Line(exists && WouldAsk(force) ? DryClashLine(name) : DryUploadLine(engine, localPath, name, rel));
      return {};
    }
    if (exists) {
      const Overwrite answer = engine.Ask(name, force);
      if (answer == Overwrite::Quit) {
        engine.quit = true;
        return {};
      }
      if (answer == Overwrite::No) {
        out.Line("Skipping '" + console::Printable(name) + "'");
        log::Info("Upload skipped", {{"file", name}});
        return {};
      }
    }
    api::FileItem made;
    made.Name = name;
    if (!engine.pool) {
      auto r = SendUpload(engine, apiUrl, token, localPath, name, destId, rel);
      if (r) listings.Put(destId, made);
      return r;
    }
    // Known from here on, as if done: later questions see it as the walk decided it.
    listings.Put(destId, made);
    return SendUpload(engine, apiUrl, token, localPath, name, destId, rel);
  }

  bool Exists(const std::string& folderId, const std::string& name) {
    auto items = listings.Get(folderId);
    return items && HasFileNamed(**items, name);
  }

  // The folder a dry run would write into: the one of this name the service
  // would hand back, or none ("") when it would be created.
  std::string ExistingFolder(const std::string& parentId, const std::string& name) {
    if (parentId.empty()) return {};
    auto items = listings.Get(parentId);
    if (!items) return {};
    const api::FileItem* folded = nullptr;
    for (const auto& item : **items) {
      if (!item.IsFolder) continue;
      if (item.Name == name) return item.Id;
      if (!folded && api::EqualFold(item.Name, name)) folded = &item;
    }
    return folded ? folded->Id : std::string();
  }
};

struct DownloadWalk {
  const std::string& apiUrl;
  const std::string& token;
  bool force;
  WalkEngine& engine;
  const TransferOptions& options;
  int failed = 0;
  std::set<fs::path> dryMade;  // folders a dry run said it would create

  // With filters (or in a dry run), a folder is made only once a file goes into it.
  Status MakeFolder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec) || dryMade.contains(dir)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir)
      if (auto r = MakeFolder(dir.parent_path()); !r) return r;
    if (options.dryRun) {
      engine.printer.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(dir)) + " (dry run)");
      dryMade.insert(dir);
      return {};
    }
    engine.printer.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(dir)));
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec) {
      const Error cause(ErrorText(ec));
      log::Error("Failed to create local folder", {{"path", Utf8(dir)}, {"error", cause}});
      return Fail("could not create local folder '" + Utf8(dir) + "'", cause);
    }
    return {};
  }

  Status Download(const api::FileItem& item, const fs::path& localDir, const std::string& below) {
    if (auto ok = CheckLocalName(item.Name); !ok) return ok;
    const fs::path target = localDir / PathFromUtf8(item.Name);
    Printer& out = engine.printer;
    const PathFilter& filter = options.filter;
    const bool lazy = options.dryRun || !filter.Empty();
    std::error_code ec;
    if (item.IsFolder) {
      if (!below.empty() && !filter.Empty() && !filter.WalksFolder(below)) return {};
      // A link with the folder's name leads out of the destination: nothing is
      // written through it.
      if (platform::KindAt(target) == platform::EntryKind::Link) return Fail("a link on the local side; not entered");
      // An empty folder of the source is still made, unless filters choose the files.
      if (lazy && filter.Empty()) {
        if (auto r = MakeFolder(target); !r) return r;
      } else if (!lazy && !fs::is_directory(target, ec)) {
        out.Line("\U0001F4C1 Creating folder: " + console::Printable(Utf8(target)));
        ec.clear();
        fs::create_directories(target, ec);
        if (ec) {
          const Error cause(ErrorText(ec));
          log::Error("Failed to create local folder", {{"path", Utf8(target)}, {"error", cause}});
          return Fail("could not create local folder '" + Utf8(target) + "'", cause);
        }
      }
      auto listed = api::ListFiles(apiUrl, token, item.Id);
      if (!listed) {
        log::Error("Failed to list remote folder content", {{"folder", item.Name}, {"error", listed.error()}});
        return Fail("could not list content of '" + item.Name + "'", listed.error());
      }
      for (const auto& child : *listed) {
        if (!engine.Going()) break;
        if (auto r = Download(child, target, Below(below, child.Name)); !r) {
          ++failed;
          out.Line("\u26a0\ufe0f  Could not download '" + console::Printable(child.Name) + "': " +
                   console::Printable(r.error().message()));
        }
      }
      return {};
    }
    if (!filter.Empty() && !filter.TakesFile(below.empty() ? item.Name : below)) return {};
    if (engine.pool) engine.pool->WaitForKey(TargetKey(Utf8(target.parent_path()), item.Name));
    // A folder is never replaced by a file: refused before anything is asked or fetched.
    if (platform::KindAt(target) == platform::EntryKind::Folder)
      return Fail("a local folder has the name '" + Utf8(target) + "'");
    const auto st = fs::status(target, ec);
    const bool exists = !ec && st.type() != fs::file_type::not_found;
    if (options.dryRun) {
      if (auto r = MakeFolder(localDir); !r) return r;
      out.Line(exists && WouldAsk(force) ? DryClashLine(item.Name) : DryDownloadLine(item, target));
      return {};
    }
    if (exists) {
      const Overwrite answer = engine.Ask(item.Name, force);
      if (answer == Overwrite::Quit) {
        engine.quit = true;
        return {};
      }
      if (answer == Overwrite::No) {
        out.Line("Skipping '" + console::Printable(item.Name) + "'");
        log::Info("Download skipped", {{"file", item.Name}});
        return {};
      }
    }
    if (lazy)
      if (auto r = MakeFolder(localDir); !r) return r;
    return SendDownload(engine, apiUrl, token, item, target);
  }
};

std::string UploadStartLine(const std::string& shown, std::int64_t bytes) {
  return "\U0001F680 Starting upload: " + shown + " (" + util::HumanizeBytes(bytes < 0 ? 0 : bytes) + ")";
}

std::string DownloadStartLine(const api::FileItem& item, const fs::path& target) {
  return "\u2b07\ufe0f  Downloading file: " + console::Printable(item.Name) + " -> " + console::Printable(Utf8(target));
}

}  // namespace

Status SendUpload(WalkEngine& engine, const std::string& apiUrl, const std::string& token, const fs::path& localPath,
                  const std::string& name, const std::string& destId, const std::string& rel,
                  std::function<void()> done) {
  if (!engine.pool) {
    // Quiet: a callback of its own keeps the upload's lines off the console.
    const api::ProgressCallback silent = [](std::int64_t, std::int64_t) {};
    auto r = api::UploadFileResumableRenamed(platform::InterruptToken(), apiUrl, localPath, name,
                                             engine.quiet ? silent : nullptr, destId, token);
    if (r && done) done();
    return r;
  }
  std::error_code ec;
  const std::string shown = console::Printable(rel);
  const auto size = fs::file_size(localPath, ec);
  FileJob job;
  job.name = console::Printable(name);
  job.key = TargetKey(destId, name);
  job.bytes = ec ? -1 : static_cast<std::int64_t>(size);
  job.startLine = UploadStartLine(shown, job.bytes);
  job.doneLine = "\u2705 Uploaded: " + shown;
  job.failLine = [entryName = Utf8(localPath.filename())](const Error& e) {
    return "\u26a0\ufe0f  Failed processing '" + console::Printable(entryName) + "': " + console::Printable(e.message());
  };
  job.run = [api = apiUrl, tok = token, localPath, name, destId, done = std::move(done)](
                std::stop_token stop, const api::ProgressCallback& progress) {
    auto r = api::UploadFileResumableRenamed(stop, api, localPath, name, progress, destId, tok);
    if (r && done) done();
    return r;
  };
  engine.pool->Submit(std::move(job));
  return {};
}

Status SendDownload(WalkEngine& engine, const std::string& apiUrl, const std::string& token, const api::FileItem& item,
                    const fs::path& target, std::function<void()> done) {
  const std::string startLine = DownloadStartLine(item, target);
  if (!engine.pool) {
    const api::ProgressCallback silent = [](std::int64_t, std::int64_t) {};
    engine.printer.Line(startLine);
    auto r = api::DownloadFileToDisk(platform::InterruptToken(), apiUrl, item.Id, target,
                                     engine.quiet ? silent : nullptr, token, item.Modified);
    if (r && done) done();
    return r;
  }
  FileJob job;
  job.name = console::Printable(item.Name);
  const std::string folder = Utf8(target.parent_path());
  job.key = TargetKey(folder, item.Name);
  // A file of the folder named like this one's partial file or record (a
  // user's own, downloaded as any other) must not land on them meanwhile.
  for (const auto& own : {api::PartialDownloadPath(target), api::PartialRecordPath(target)})
    job.alsoKeys.push_back(TargetKey(folder, Utf8(own.filename())));
  job.bytes = item.Size;
  job.startLine = startLine;
  job.doneLine = "\u2705 Downloaded: " + console::Printable(Utf8(target));
  job.failLine = [name = item.Name](const Error& e) {
    return "\u26a0\ufe0f  Could not download '" + console::Printable(name) + "': " + console::Printable(e.message());
  };
  job.run = [api = apiUrl, tok = token, id = item.Id, target, modified = item.Modified, done = std::move(done)](
                std::stop_token stop, const api::ProgressCallback& progress) {
    auto r = api::DownloadFileToDisk(stop, api, id, target, progress, tok, modified);
    if (r && done) done();
    return r;
  };
  engine.pool->Submit(std::move(job));
  return {};
}

std::string DryUploadLine(const WalkEngine& engine, const fs::path& localPath, const std::string& name,
                          const std::string& rel) {
  std::error_code ec;
  const auto size = fs::file_size(localPath, ec);
  return UploadStartLine(console::Printable(engine.pool ? rel : name), ec ? 0 : static_cast<std::int64_t>(size)) +
         " (dry run)";
}

std::string DryDownloadLine(const api::FileItem& item, const fs::path& target) {
  return DownloadStartLine(item, target) + " (dry run)";
}

bool fileExistsOnRemote(const std::string& apiUrl, const std::string& token, const std::string& folderId,
                        const std::string& name) {
  auto items = api::ListFiles(apiUrl, token, folderId);
  return items && HasFileNamed(*items, name);
}

Result<WalkOutcome> UploadRecursive(const std::string& apiUrl, const fs::path& localPath,
                                    const std::string& destFolderId, const std::string& token, bool force,
                                    const TransferOptions& options) {
  // A single file moves as it always did, with its own progress bar.
  TransferOptions used = options;
  std::error_code ec;
  if (!fs::is_directory(localPath, ec)) used.transfers = 1;
  WalkEngine engine(used);
  UploadWalk walk{apiUrl, token, force, engine, used, FolderListings(apiUrl, token), 0, {}};
  auto r = walk.Upload(localPath, destFolderId, LocalName(localPath), "");
  const int failedFiles = engine.Finish();
  if (!r) return Fail(r.error());
  return WalkOutcome{walk.failed + failedFiles, engine.quit};
}

Result<WalkOutcome> DownloadRecursive(const std::string& apiUrl, const api::FileItem& item,
                                      const fs::path& localDir, const std::string& token, bool force,
                                      const TransferOptions& options) {
  TransferOptions used = options;
  if (!item.IsFolder) used.transfers = 1;
  WalkEngine engine(used);
  DownloadWalk walk{apiUrl, token, force, engine, used, 0, {}};
  auto r = walk.Download(item, localDir, "");
  const int failedFiles = engine.Finish();
  if (!r) return Fail(r.error());
  return WalkOutcome{walk.failed + failedFiles, engine.quit};
}

}  // namespace hv::ops
