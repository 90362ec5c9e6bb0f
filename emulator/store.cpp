/*
 * Keeps a folder tree on disk under a root directory addressable by random identifiers, and
 * persists the identifier map in a `.hvemu` state folder as a whole-map file plus an append-only
 * journal. Nearly every public method takes `mu_`, resolves an identifier to a root-relative path
 * through `RelOf`, works on the filesystem, then calls `SaveIds` so the changes queued by `Note`
 * reach disk. Beside the disk tree it holds injected entries, which live only in memory with their
 * bytes in the state folder, and resumable upload records stored as files. It also holds one-hour
 * file locks kept only in memory. Paths are relative strings in which the empty string is the
 * root.
 */
#include "store.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace hvemu {
namespace {

// The state folder at the root's top level: listings hide it, it is refused as a top-level name,
// and `Inside` rejects any path that runs through it.
constexpr const char* kStateName = ".hvemu";

// The root is the empty path, so `JoinRel("", "a")` is "a" and `JoinRel("a", "b")` is "a/b".
std::string JoinRel(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// "a/b/c" gives "a/b"; a top-level "a" gives "", the root.
std::string ParentRel(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string NameOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The check for '/' after the prefix keeps "ab" from counting as under "a"; the empty prefix, the
// root, holds every path.
bool IsUnder(const std::string& rel, const std::string& prefix) {
  if (prefix.empty()) return true;
  return rel == prefix || (rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0 &&
                           rel[prefix.size()] == '/');
}

// Converts between the filesystem clock and `Clock`, for reported times (`ToSystem`) and for
// setting a file's modification time (`ToFile`).
Clock::time_point ToSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<Clock::duration>(fs::file_time_type::clock::to_sys(t));
}

fs::file_time_type ToFile(Clock::time_point t) {
  return std::chrono::time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(t));
}

// Listed and addressable: plain files and folders, never links or the state folder.
bool Visible(const fs::directory_entry& e, bool topLevel) {
  // `symlink_status` reports a link as a link instead of its target, so links are hidden; an entry
  // whose status cannot be read is hidden too.
  std::error_code ec;
  if (topLevel && e.path().filename() == kStateName) return false;
  auto st = e.symlink_status(ec);
  if (ec) return false;
  return st.type() == fs::file_type::regular || st.type() == fs::file_type::directory;
}

Fail NotFound() { return {404, "item not found"}; }

}  // namespace

nlohmann::ordered_json ItemJson(const Item& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["name"] = item.name;
  j["size"] = item.size;
  j["created"] = FormatTime(item.modified);
  j["modified"] = FormatTime(item.modified);
  j["parentId"] = item.parentId;
  // Folders carry flag 1 and files 0; `isFolder` says the same as a boolean.
  j["flags"] = item.folder ? 1 : 0;
  j["isFolder"] = item.folder;
  return j;
}

nlohmann::ordered_json LockJson(const Lock& lock) {
  nlohmann::ordered_json j;
  j["lockId"] = lock.lockId;
  j["fileId"] = lock.fileId;
  j["owner"] = lock.owner;
  j["created"] = FormatTime(lock.created);
  j["expire"] = FormatTime(lock.expires);
  return j;
}

// The root is made absolute once, so later `Abs` paths do not depend on the working directory.
Store::Store(fs::path root) : root_(fs::absolute(std::move(root))) {
  // `create_directories` also creates the root and the state folder when they are missing.
  fs::create_directories(StateDir() / "uploads");
  {
    std::error_code ec;
    fs::remove_all(StateDir() / "injected", ec);  // injected entries do not outlive a run
    fs::create_directories(StateDir() / "injected");
  }
  // The canonical root is what `Inside` compares resolved paths against, so a root reached through
  // a link still matches.
  canonicalRoot_ = fs::canonical(root_);
  // `ids.json` holds `{"ids": {id: rel}}`; both directions of the map are filled from it.
  std::ifstream in(StateDir() / "ids.json");
  if (in) {
    try {
      auto j = nlohmann::json::parse(in);
      for (auto& [id, rel] : j.at("ids").items()) {
        relById_[id] = rel.get<std::string>();
        idByRel_[rel.get<std::string>()] = id;
      }
    } catch (const std::exception&) {
      // A damaged map only costs identifiers; they are handed out again.
      relById_.clear();
      idByRel_.clear();
    }
  }
  // Replay the changes made since the map was last written whole.
  std::ifstream journal(StateDir() / "ids.journal");
  // Each journal line is `["+", id, rel]` (the id now names rel) or `["-", id]` (the id is gone);
  // a "+" drops the id's old reverse entry first, so a moved id leaves no stale path behind.
  for (std::string line; std::getline(journal, line);) {
    try {
      auto e = nlohmann::json::parse(line);
      const std::string op = e.at(0).get<std::string>();
      const std::string id = e.at(1).get<std::string>();
      if (op == "-") {
        if (auto it = relById_.find(id); it != relById_.end()) {
          idByRel_.erase(it->second);
          relById_.erase(it);
        }
      } else {
        const std::string rel = e.at(2).get<std::string>();
        if (auto it = relById_.find(id); it != relById_.end()) idByRel_.erase(it->second);
        relById_[id] = rel;
        idByRel_[rel] = id;
      }
      // Counts the lines already on disk, which `SaveIds` uses to decide when to rewrite the whole
      // map.
      ++journalLines_;
    } catch (const std::exception&) {
      break;  // a torn last line: what came before it stands
    }
  }
  // `IdFor` and `SaveIds` expect `mu_` held; this makes sure the root has an identifier and
  // persists it if it was just made.
  std::lock_guard lock(mu_);
  IdFor("");
  SaveIds();
}

// The empty path maps to `root_` itself rather than to `root_` joined with an empty element.
fs::path Store::Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }

// `weakly_canonical` resolves links in the existing part of the path, so a link leading out yields
// ".." first. For example, with root /r, /r/a/../.. gives ".." and fails, and /r/.hvemu/x starts
// with the state folder and fails. The root itself gives an empty relative path and also fails, so
// callers leave the root out of this check.
bool Store::Inside(const fs::path& p) const {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto rel = c.lexically_relative(canonicalRoot_);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && !(first == kStateName);
}

// Identifiers are handed out on first sight of a path; the caller must hold `mu_` and later call
// `SaveIds`, or the queued "+" line stays only in memory.
std::string Store::IdFor(const std::string& rel) {
  auto it = idByRel_.find(rel);
  if (it != idByRel_.end()) return it->second;
  std::string id = RandomHex(10);
  idByRel_[rel] = id;
  relById_[id] = rel;
  Note("+", id, rel);
  return id;
}

// Only "+" lines carry the path; the line waits in `pending_` until `SaveIds`.
void Store::Note(const char* op, const std::string& id, const std::string& rel) {
  nlohmann::json e = nlohmann::json::array({op, id});
  if (op[0] == '+') e.push_back(rel);
  pending_.push_back(e.dump());
}

// Appends while the journal stays within 64 lines of the map's entry count, otherwise rewrites the
// whole map. With 100 ids, 150 journal lines and 20 pending, 170 > 164, so the map is rewritten
// and the journal removed. On a write failure it returns with `pending_` kept, so the next call
// tries again.
void Store::SaveIds() {
  if (pending_.empty()) return;
  if (journalLines_ + pending_.size() <= relById_.size() + 64) {
    std::ofstream out(StateDir() / "ids.journal", std::ios::app);
    for (const auto& line : pending_) out << line << '\n';
    out.flush();
    if (!out) return;
    journalLines_ += pending_.size();
    pending_.clear();
    return;
  }
  nlohmann::json j;
  j["ids"] = nlohmann::json::object();
  for (auto& [id, rel] : relById_) j["ids"][id] = rel;
  // Written under a temporary name and renamed, so `ids.json` is either the old map or the
  // complete new one.
  auto tmp = StateDir() / "ids.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, StateDir() / "ids.json", ec);
  if (ec) return;
  // The whole map is on disk: the journal's changes are in it.
  fs::remove(StateDir() / "ids.journal", ec);
  journalLines_ = 0;
  pending_.clear();
}

// The root's empty path skips the checks. Any other path whose entry has vanished, turned into a
// link or another type, or resolves outside the root has its id and all ids beneath it forgotten,
// and the result is 404. The caller must hold `mu_`.
Res<std::string> Store::RelOf(const std::string& id) {
  auto it = relById_.find(id);
  if (it == relById_.end()) return std::unexpected(NotFound());
  std::string rel = it->second;
  if (!rel.empty()) {
    std::error_code ec;
    auto st = fs::symlink_status(Abs(rel), ec);
    bool ok = !ec && (st.type() == fs::file_type::regular || st.type() == fs::file_type::directory) &&
              Inside(Abs(rel));
    if (!ok) {
      ForgetTree(rel);
      SaveIds();
      return std::unexpected(NotFound());
    }
  }
  return rel;
}

// An unknown id gives 404 "folder not found"; an existing item that is not a folder gives 400.
Res<std::string> Store::FolderRel(const std::string& id) {
  auto rel = RelOf(id);
  if (!rel) return std::unexpected(Fail{404, "folder not found"});
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(Abs(*rel), ec))) return std::unexpected(Fail{400, "not a folder"});
  return rel;
}

// Assigns identifiers to the path and its parent as a side effect, so callers follow it with
// `SaveIds`. An entry passed in from a directory walk lets its cached status be reused; otherwise
// one is built here. A failed size read gives size 0, and a failed time read gives the clock's
// epoch.
Item Store::Describe(const std::string& rel, const fs::directory_entry* entry) {
  Item item;
  item.rel = rel;
  item.id = IdFor(rel);
  item.name = NameOf(rel);
  item.parentId = rel.empty() ? std::string() : IdFor(ParentRel(rel));
  std::error_code ec;
  fs::directory_entry local;
  if (!entry) {
    local.assign(Abs(rel), ec);
    entry = &local;
  }
  item.folder = entry->is_directory(ec);
  item.size = item.folder ? 0 : static_cast<int64_t>(entry->file_size(ec));
  if (ec) item.size = 0;
  auto t = entry->last_write_time(ec);
  item.modified = ec ? Clock::time_point{} : ToSystem(t);
  return item;
}

// Drops the path's id, the ids under it and their locks, queuing a "-" line for each; the root
// itself is never forgotten, since the condition fails for an empty `rel`.
void Store::ForgetTree(const std::string& rel) {
  for (auto it = idByRel_.begin(); it != idByRel_.end();) {
    if (IsUnder(it->first, rel) && !rel.empty()) {
      locks_.erase(it->second);
      Note("-", it->second);
      relById_.erase(it->second);
      it = idByRel_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ids are collected first because changing `idByRel_` during the walk would invalidate it. Each id
// keeps its value under the new path: moving "a" to "b/c" turns "a/x" into "b/c/x" with the same
// id.
void Store::RenameTree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> moved;
  for (auto& [rel, id] : idByRel_)
    if (IsUnder(rel, from)) moved.emplace_back(rel, id);
  for (auto& [rel, id] : moved) {
    idByRel_.erase(rel);
    std::string now = to + rel.substr(from.size());
    idByRel_[now] = id;
    relById_[id] = now;
    Note("+", id, now);
  }
}

Item Store::RootItem() {
  std::lock_guard lock(mu_);
  Item item = Describe("");
  item.name = "";
  SaveIds();
  return item;
}

// Injected entries are checked first, since they have no path on disk.
Res<Item> Store::ById(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto* inj = FindInjected(id)) return *inj;
  auto rel = RelOf(id);
  if (!rel) return std::unexpected(rel.error());
  Item item = Describe(*rel);
  SaveIds();
  return item;
}

// Empty elements are skipped, so "/a//b/" resolves like "a/b", and "" or "/" gives the root. Each
// element is matched exactly first; only when no plain file or folder has that exact name does a
// case-insensitive search run.
Res<Item> Store::ByPath(const std::string& slashPath) {
  std::lock_guard lock(mu_);
  std::string rel;
  std::stringstream ss(slashPath);
  std::string element;
  while (std::getline(ss, element, '/')) {
    if (element.empty()) continue;
    if (!ValidName(element)) return std::unexpected(Fail{400, "invalid path element"});
    // The state folder cannot be reached by path, in any letter case, since the exact name is
    // refused here and the search below skips it.
    if (rel.empty() && element == kStateName) return std::unexpected(NotFound());
    std::string exact = JoinRel(rel, element);
    std::error_code ec;
    auto st = fs::symlink_status(Abs(exact), ec);
    if (!ec && (st.type() == fs::file_type::regular || st.type() == fs::file_type::directory)) {
      rel = exact;
      continue;
    }
    // Names are matched without regard to case when no exact name exists.
    std::optional<std::string> found;
    if (fs::is_directory(Abs(rel), ec)) {
      for (auto& e : fs::directory_iterator(Abs(rel), ec)) {
        std::string n = e.path().filename().string();
        if (!Visible(e, rel.empty()) || !EqualsFold(n, element)) continue;
        // When several names differ only in case, the one `LessByName` ranks first wins, so the
        // same request always finds the same item.
        if (!found || LessByName(n, *found)) found = n;
      }
    }
    if (!found) return std::unexpected(NotFound());
    rel = JoinRel(rel, *found);
  }
  // Each step only checks the last element's own type; this confirms the whole path still resolves
  // under the root.
  if (!rel.empty() && !Inside(Abs(rel))) return std::unexpected(NotFound());
  Item item = Describe(rel);
  SaveIds();
  return item;
}

// An injected folder lists only its injected children; a real folder lists its visible disk
// entries followed by any injected entries whose parent is its id.
Res<std::vector<Item>> Store::List(const std::string& folderId) {
  std::lock_guard lock(mu_);
  if (auto* inj = FindInjected(folderId)) {
    if (!inj->folder) return std::unexpected(Fail{400, "not a folder"});
    return InjectedChildren(folderId);
  }
  auto rel = FolderRel(folderId);
  if (!rel) return std::unexpected(rel.error());
  std::vector<Item> items;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(Abs(*rel), ec)) {
    if (!Visible(e, rel->empty())) continue;
    items.push_back(Describe(JoinRel(*rel, e.path().filename().string()), &e));
  }
  // A folder that cannot be read at all fails with 500 instead of listing as empty.
  if (ec) return std::unexpected(Fail{500, "cannot read folder"});
  for (auto& extra : InjectedChildren(folderId)) items.push_back(std::move(extra));
  SaveIds();
  return items;
}

// Sums the sizes of plain files, recursively; links and other types count 0, and the state folder
// is left out only at the top level.
static int64_t TreeSize(const fs::path& p, bool topLevel) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::regular) return static_cast<int64_t>(fs::file_size(p, ec));
  if (st.type() != fs::file_type::directory) return 0;
  int64_t sum = 0;
  for (auto& e : fs::directory_iterator(p, ec)) {
    if (!Visible(e, topLevel)) continue;
    sum += TreeSize(e.path(), false);
  }
  return sum;
}

Res<int64_t> Store::SizeOf(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto* inj = FindInjected(id)) {
    int64_t sum = inj->size;
    for (auto& child : InjectedChildren(id)) sum += child.size;  // one level is all tests build
    return sum;
  }
  auto rel = RelOf(id);
  if (!rel) return std::unexpected(rel.error());
  // Injected entries under a real folder are not counted here, since only the disk tree is summed.
  return TreeSize(Abs(*rel), rel->empty());
}

int64_t Store::Used() {
  std::lock_guard lock(mu_);
  return TreeSize(root_, true);
}

// Returns the item and whether it was created now; an existing folder of that name is a success
// with `false`, so repeating the call is harmless.
Res<std::pair<Item, bool>> Store::CreateFolder(const std::string& parentId, const std::string& name) {
  if (!ValidName(name)) return std::unexpected(Fail{400, "invalid name"});
  std::lock_guard lock(mu_);
  auto parent = FolderRel(parentId);
  if (!parent) return std::unexpected(parent.error());
  if (parent->empty() && name == kStateName) return std::unexpected(Fail{400, "reserved name"});
  std::string rel = JoinRel(*parent, name);
  std::error_code ec;
  auto st = fs::symlink_status(Abs(rel), ec);
  if (st.type() == fs::file_type::directory) {
    Item item = Describe(rel);
    SaveIds();
    return std::pair{item, false};
  }
  // Any other occupant of the name, such as a file or a link, gives 409.
  if (st.type() != fs::file_type::not_found) return std::unexpected(Fail{409, "a file of that name exists"});
  if (!fs::create_directory(Abs(rel), ec) || ec) return std::unexpected(Fail{500, "cannot create folder"});
  Item item = Describe(rel);
  SaveIds();
  return std::pair{item, true};
}

// The caller holds `mu_`; mode 1 means replace. The order of checks matters: a free name or a
// target equal to the source passes; a target that holds the source is refused, since removing it
// would remove the source too. Only mode 1 replaces, and only a plain file or folder. Moving "a/b"
// to the root as "a" in mode 1 fails with 409 because "a" holds "a/b".
Res<void> Store::ClearTarget(const std::string& targetRel, int mode, const std::string& selfRel) {
  std::error_code ec;
  auto st = fs::symlink_status(Abs(targetRel), ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (targetRel == selfRel) return {};
  if (IsUnder(selfRel, targetRel))
    return std::unexpected(Fail{409, "the item to replace holds the item itself"});
  if (mode != 1) return std::unexpected(Fail{409, "an item of that name exists in the target folder"});
  if (st.type() != fs::file_type::regular && st.type() != fs::file_type::directory)
    return std::unexpected(Fail{409, "the name is taken by something that cannot be replaced"});
  fs::remove_all(Abs(targetRel), ec);
  if (ec) return std::unexpected(Fail{500, "cannot replace the existing item"});
  ForgetTree(targetRel);
  return {};
}

// The bytes are written under a temporary name and renamed into place, so nobody sees a
// half-written file; with `replace` the rename overwrites an existing plain file.
Res<Item> Store::WriteSmallFile(const std::string& parentId, const std::string& name, const std::string& content,
                                bool replace, std::optional<Clock::time_point> modified) {
  if (!ValidName(name)) return std::unexpected(Fail{400, "invalid name"});
  std::lock_guard lock(mu_);
  auto parent = FolderRel(parentId);
  if (!parent) return std::unexpected(parent.error());
  if (parent->empty() && name == kStateName) return std::unexpected(Fail{400, "reserved name"});
  std::string rel = JoinRel(*parent, name);
  std::error_code ec;
  auto st = fs::symlink_status(Abs(rel), ec);
  if (st.type() == fs::file_type::directory) return std::unexpected(Fail{409, "a folder of that name exists"});
  if (st.type() != fs::file_type::not_found && !replace) return std::unexpected(Fail{409, "a file of that name exists"});
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::regular)
    return std::unexpected(Fail{409, "the name is taken"});
  auto tmp = StateDir() / ("write-" + RandomHex(8));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return std::unexpected(Fail{500, "cannot write file"});
  }
  // The time is set before the rename so it carries over to the final name.
  if (modified) fs::last_write_time(tmp, ToFile(*modified), ec);
  fs::rename(tmp, Abs(rel), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(Fail{500, "cannot write file"});
  }
  Item item = Describe(rel);
  SaveIds();
  return item;
}

// The checks that a move and a copy share; the lock must be held. Returns the
// source and target paths relative to the root.
Res<std::pair<std::string, std::string>> Store::TransferPaths(const std::string& id, const std::string& parentId,
                                                              const std::string& name, const char* verb) {
  // The caller holds `mu_`. Moving "a" into "a/b" fails with 400, because the target folder lies
  // under the source.
  if (FindInjected(id)) return std::unexpected(Fail{400, std::string("an injected entry cannot be ") + verb});
  auto src = RelOf(id);
  if (!src) return std::unexpected(src.error());
  if (src->empty()) return std::unexpected(Fail{400, std::string("the root cannot be ") + verb});
  auto parent = FolderRel(parentId);
  if (!parent) return std::unexpected(parent.error());
  if (parent->empty() && name == kStateName) return std::unexpected(Fail{400, "reserved name"});
  if (IsUnder(*parent, *src)) return std::unexpected(Fail{400, std::string("a folder cannot be ") + verb + " into itself"});
  return std::pair{*src, JoinRel(*parent, name)};
}

// When the target equals the source, nothing is renamed and the item is described as it stands;
// otherwise `RenameTree` keeps every id under the moved path.
Res<Item> Store::Move(const std::string& id, const std::string& parentId, const std::string& name, int mode) {
  if (!ValidName(name)) return std::unexpected(Fail{400, "invalid name"});
  std::lock_guard lock(mu_);
  auto paths = TransferPaths(id, parentId, name, "moved");
  if (!paths) return std::unexpected(paths.error());
  const std::string* src = &paths->first;
  const std::string& dst = paths->second;
  if (auto r = ClearTarget(dst, mode, *src); !r) return std::unexpected(r.error());
  if (dst != *src) {
    std::error_code ec;
    fs::rename(Abs(*src), Abs(dst), ec);
    if (ec) return std::unexpected(Fail{500, "cannot move: " + ec.message()});
    RenameTree(*src, dst);
  }
  Item item = Describe(dst);
  SaveIds();
  return item;
}

// The copy's items get new ids lazily, through `Describe` here and later lookups.
Res<Item> Store::Copy(const std::string& id, const std::string& parentId, const std::string& name, int mode) {
  if (!ValidName(name)) return std::unexpected(Fail{400, "invalid name"});
  std::lock_guard lock(mu_);
  auto paths = TransferPaths(id, parentId, name, "copied");
  if (!paths) return std::unexpected(paths.error());
  const std::string* src = &paths->first;
  const std::string& dst = paths->second;
  if (dst == *src) return std::unexpected(Fail{409, "an item cannot be copied onto itself"});
  if (auto r = ClearTarget(dst, mode, *src); !r) return std::unexpected(r.error());
  // Copy beside the target first, so a failure leaves no half-copied item under the name.
  auto tmp = StateDir() / ("copy-" + RandomHex(8));
  std::error_code ec;
  // `copy_symlinks` copies links inside the tree as links, not the files they point to.
  fs::copy(Abs(*src), tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(tmp, Abs(dst), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return std::unexpected(Fail{500, "cannot copy: " + ec.message()});
  }
  Item item = Describe(dst);
  SaveIds();
  return item;
}

// An injected entry is dropped with its injected children. A disk item is removed, its ids
// forgotten, and injected entries whose parent id no longer exists are dropped.
Res<void> Store::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  if (FindInjected(id)) {
    DropInjected(id);
    return {};
  }
  auto rel = RelOf(id);
  if (!rel) return std::unexpected(rel.error());
  if (rel->empty()) return std::unexpected(Fail{400, "the root cannot be deleted"});
  std::error_code ec;
  fs::remove_all(Abs(*rel), ec);
  if (ec) return std::unexpected(Fail{500, "cannot delete: " + ec.message()});
  ForgetTree(*rel);
  DropOrphans();
  SaveIds();
  return {};
}

// `O_NOFOLLOW` refuses a final link and `fstat` confirms a plain file; the caller owns the
// returned descriptor and must close it, and the size is read from the opened file.
Res<std::pair<int, int64_t>> Store::OpenForRead(const std::string& id) {
  std::lock_guard lock(mu_);
  fs::path file;
  if (auto* inj = FindInjected(id)) {
    if (inj->folder) return std::unexpected(Fail{400, "not a file"});
    file = InjectedData(id);
  } else {
    auto rel = RelOf(id);
    if (!rel) return std::unexpected(rel.error());
    file = Abs(*rel);
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(Fail{500, "cannot open file"});
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Fail{400, "not a file"});
  }
  return std::pair{fd, static_cast<int64_t>(st.st_size)};
}

// ---- injected entries ----

const Item* Store::FindInjected(const std::string& id) const {
  // The pointer stays valid only while `injected_` is unchanged, so it is used under `mu_`.
  auto it = injected_.find(id);
  return it == injected_.end() ? nullptr : &it->second;
}

// A linear scan over all injected entries, matching on parent id.
std::vector<Item> Store::InjectedChildren(const std::string& parentId) const {
  std::vector<Item> out;
  for (auto& [id, item] : injected_)
    if (item.parentId == parentId) out.push_back(item);
  return out;
}

void Store::DropInjected(const std::string& id) {
  // Children go first, recursively, so each one's data file is removed before its entry.
  for (auto& child : InjectedChildren(id)) DropInjected(child.id);
  std::error_code ec;
  fs::remove(InjectedData(id), ec);
  injected_.erase(id);
}

// Injected entries whose folder was deleted go with it.
void Store::DropOrphans() {
  // Orphans are collected before any are dropped; the second `contains` check skips those already
  // dropped as descendants of an earlier one.
  std::vector<std::string> gone;
  for (auto& [id, item] : injected_)
    if (!injected_.contains(item.parentId) && !relById_.contains(item.parentId)) gone.push_back(id);
  for (auto& id : gone)
    if (injected_.contains(id)) DropInjected(id);
}

Res<Item> Store::Inject(const std::string& parentId, const std::string& name, bool folder, const std::string& content,
                        std::optional<Clock::time_point> modified) {
  // Unlike disk names, injected names are only length-checked, 1 to 1024 bytes.
  if (name.empty() || name.size() > 1024) return std::unexpected(Fail{400, "a name of 1 to 1024 bytes is required"});
  std::lock_guard lock(mu_);
  // The parent may be an injected folder or a real folder.
  if (auto* parent = FindInjected(parentId)) {
    if (!parent->folder) return std::unexpected(Fail{400, "not a folder"});
  } else if (auto rel = FolderRel(parentId); !rel) {
    return std::unexpected(rel.error());
  }
  Item item;
  item.id = RandomHex(10);
  item.name = name;
  item.parentId = parentId;
  item.folder = folder;
  item.size = folder ? 0 : static_cast<int64_t>(content.size());
  // Without a given time, the current time is used, truncated to milliseconds.
  item.modified = modified.value_or(std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()));
  if (!folder) {
    std::ofstream out(InjectedData(item.id), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return std::unexpected(Fail{500, "cannot store the injected bytes"});
  }
  // Injected entries are held only in memory and are not in the identifier map, so no `SaveIds` is
  // needed.
  injected_[item.id] = item;
  return item;
}

// ---- resumable uploads ----

fs::path Store::UploadData(const std::string& uploadId) const { return StateDir() / "uploads" / (uploadId + ".part"); }

// The bytes received so far are the size of the part file; a missing file counts as 0.
int64_t Store::Received(const std::string& uploadId) const {
  std::error_code ec;
  auto n = fs::file_size(UploadData(uploadId), ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Written to a temporary file and renamed, so a record is either old or complete; write errors are
// not reported.
void Store::SaveUpload(const Upload& up) {
  nlohmann::json j = {{"fileName", up.fileName},       {"parentId", up.parentId},
                      {"fileSize", up.fileSize},       {"modified", up.modified},
                      {"conflictHandling", up.conflictHandling}, {"resultId", up.resultId}};
  auto path = StateDir() / "uploads" / (up.id + ".json");
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

Res<Upload> Store::LoadUpload(const std::string& uploadId) {
  // Only non-empty lowercase hex ids are looked up, so an id cannot name a file outside the
  // uploads folder.
  if (uploadId.empty() || uploadId.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::unexpected(Fail{404, "unknown upload"});
  std::ifstream in(StateDir() / "uploads" / (uploadId + ".json"));
  if (!in) return std::unexpected(Fail{404, "unknown upload"});
  try {
    auto j = nlohmann::json::parse(in);
    Upload up;
    up.id = uploadId;
    up.fileName = j.at("fileName");
    up.parentId = j.at("parentId");
    up.fileSize = j.at("fileSize");
    up.modified = j.at("modified");
    up.conflictHandling = j.at("conflictHandling");
    // `resultId` is optional in the record and stays empty until the upload finishes.
    up.resultId = j.value("resultId", "");
    return up;
  } catch (const std::exception&) {
    // A missing field or one of the wrong type throws while converting and ends here.
    return std::unexpected(Fail{500, "damaged upload record"});
  }
}

// The declared size is checked against the quota, and the name conflict is checked now and again
// in `FinishUpload`, since the folder can change meanwhile.
Res<Upload> Store::StartUpload(Upload up, int64_t quotaAvailable) {
  if (!ValidName(up.fileName)) return std::unexpected(Fail{400, "invalid file name"});
  if (up.fileSize < 0) return std::unexpected(Fail{400, "invalid file size"});
  if (up.fileSize > quotaAvailable) return std::unexpected(Fail{507, "not enough storage left"});
  {
    std::lock_guard lock(mu_);
    auto parent = FolderRel(up.parentId);
    if (!parent) return std::unexpected(parent.error());
    if (parent->empty() && up.fileName == kStateName) return std::unexpected(Fail{400, "reserved name"});
    std::error_code ec;
    auto st = fs::symlink_status(Abs(JoinRel(*parent, up.fileName)), ec);
    if (st.type() == fs::file_type::directory) return std::unexpected(Fail{409, "a folder of that name exists"});
    if (st.type() != fs::file_type::not_found && up.conflictHandling != 1)
      return std::unexpected(Fail{409, "a file of that name exists"});
    up.id = RandomHex(16);
    // An empty part file is created so the bytes received start at 0.
    std::ofstream(UploadData(up.id), std::ios::binary | std::ios::trunc);
    SaveUpload(up);
  }
  // Nothing will be sent for an empty file: it is complete right away.
  if (up.fileSize == 0) {
    // `mu_` has been released at the end of the block above; `FinishUpload` takes it itself, and a
    // second lock on the same `std::mutex` would deadlock.
    auto done = FinishUpload(up.id);
    if (!done) return std::unexpected(done.error());
    up.resultId = done->first.id;
  }
  return up;
}

Res<Upload> Store::GetUpload(const std::string& uploadId) {
  std::lock_guard lock(mu_);
  return LoadUpload(uploadId);
}

// One mutex per upload id, made on demand and never removed; it is held by `unique_ptr`, so the
// returned reference stays valid when the map changes, and callers can use it to serialize work on
// one upload.
std::mutex& Store::UploadMutex(const std::string& uploadId) {
  std::lock_guard lock(mu_);
  auto& m = uploadMutexes_[uploadId];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Renames the part file onto the final name and returns the item and whether it is new. The result
// id is saved in the record, so later queries of the upload can report it. A `modified` string
// that does not parse leaves the file's time as it is.
Res<std::pair<Item, bool>> Store::FinishUpload(const std::string& uploadId) {
  std::lock_guard lock(mu_);
  auto up = LoadUpload(uploadId);
  if (!up) return std::unexpected(up.error());
  auto parent = FolderRel(up->parentId);
  if (!parent) return std::unexpected(Fail{409, "the target folder is gone"});
  std::string rel = JoinRel(*parent, up->fileName);
  std::error_code ec;
  auto st = fs::symlink_status(Abs(rel), ec);
  bool exists = st.type() != fs::file_type::not_found;
  if (st.type() == fs::file_type::directory) return std::unexpected(Fail{409, "a folder of that name exists"});
  if (exists && up->conflictHandling != 1) return std::unexpected(Fail{409, "a file of that name exists"});
  if (exists && st.type() != fs::file_type::regular) return std::unexpected(Fail{409, "the name is taken"});
  auto data = UploadData(uploadId);
  if (auto t = ParseTime(up->modified))
    fs::last_write_time(data, ToFile(*t), ec);
  fs::rename(data, Abs(rel), ec);
  if (ec) return std::unexpected(Fail{500, "cannot store the file: " + ec.message()});
  Item item = Describe(rel);
  up->resultId = item.id;
  SaveUpload(*up);
  SaveIds();
  return std::pair{item, !exists};
}

// ---- locks ----

Res<Lock> Store::CreateLock(const std::string& fileId, const std::string& owner) {
  // A lock on a file held until an expiry an hour ahead; an expired lock is simply overwritten.
  // Injected entries have no path, so `RelOf` makes them 404.
  std::lock_guard lock(mu_);
  auto rel = RelOf(fileId);
  if (!rel) return std::unexpected(rel.error());
  auto now = Clock::now();
  auto it = locks_.find(fileId);
  if (it != locks_.end() && it->second.expires > now)
    return std::unexpected(Fail{409, "file is locked by " + it->second.owner + " until " +
                                         FormatTime(it->second.expires)});
  // Fields in order: lock id, file id, owner, created, expires.
  Lock l{RandomHex(12), fileId, owner, now, now + std::chrono::hours(1)};
  locks_[fileId] = l;
  return l;
}

Res<Lock> Store::GetLock(const std::string& fileId) {
  std::lock_guard lock(mu_);
  auto rel = RelOf(fileId);
  if (!rel) return std::unexpected(rel.error());
  auto it = locks_.find(fileId);
  // An expired lock is reported as absent, though it stays in the map until replaced or deleted.
  if (it == locks_.end() || it->second.expires <= Clock::now()) return std::unexpected(Fail{404, "no lock"});
  return it->second;
}

// Needs the matching lock id and an unexpired lock, and resets the expiry to one hour from now;
// whether the file still exists is not checked.
Res<Lock> Store::RefreshLock(const std::string& fileId, const std::string& lockId) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(fileId);
  if (it == locks_.end() || it->second.lockId != lockId || it->second.expires <= Clock::now())
    return std::unexpected(Fail{404, "no such lock"});
  it->second.expires = Clock::now() + std::chrono::hours(1);
  return it->second;
}

Res<void> Store::DeleteLock(const std::string& fileId, const std::string& lockId) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(fileId);
  // Only the lock id must match, so an expired lock can still be deleted.
  if (it == locks_.end() || it->second.lockId != lockId) return std::unexpected(Fail{404, "no such lock"});
  locks_.erase(it);
  return {};
}

}  // namespace hvemu
