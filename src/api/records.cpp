/*
 * JSON conversion for the service records. Reading parses with exceptions turned off. Reader then
 * fills each field through Member, which takes the exact key or else the first case-insensitive
 * match. Absent or null members keep their defaults, and the first wrongly typed member becomes
 * the error after all fields are read. Writing uses ordered_json so keys come out in insertion
 * order, and Dump replaces invalid UTF-8 instead of throwing.
 */
#include "api/records.h"
#include "api/internal.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <limits>

namespace hv::api {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Compares byte by byte with std::tolower, so only single-byte letters are folded; multibyte UTF-8
// must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The member for a key: the exact key, else the first one equal without case.
const Json* Member(const Json& obj, std::string_view key) {
  // The exact key is tried first with a lookup. Among several case variants, the first in
  // iteration order wins, and nlohmann::json objects iterate in sorted key order.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (IEquals(it.key(), key)) return &*it;
  return nullptr;
}

// Holds a reference to the object being read, so it must not outlive it. The error stays empty as
// long as every present member has the expected type.
struct Reader {
  const Json& obj;
  std::string error;

  void Str(std::string_view key, std::string& out) {
    const Json* v = Member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return Bad(key);
    out = v->get<std::string>();
  }
  void Int(std::string_view key, std::int64_t& out) {
    const Json* v = Member(obj, key);
    if (!v || v->is_null()) return;
    // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX, so 2^63
    // fails. A float such as 1.0 counts as the wrong type.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      Bad(key);
    }
  }
  void Bool(std::string_view key, bool& out) {
    const Json* v = Member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return Bad(key);
    out = v->get<bool>();
  }
  // Only the first bad key is recorded. Later reads still run, but the caller discards the record
  // once the error is set.
  void Bad(std::string_view key) {
    if (error.empty()) error = "json: wrong type for member \"" + std::string(key) + "\"";
  }
};

Result<Json> ParseText(std::string_view text) {
  // With exceptions off, invalid text gives a discarded value rather than throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

Result<FileItem> ReadFileItem(const Json& j) {
  if (!j.is_object()) return Fail("json: expected an object");
  FileItem f;
  Reader r{j, {}};
  r.Str("id", f.Id);
  r.Str("name", f.Name);
  r.Int("size", f.Size);
  r.Str("created", f.Created);
  r.Str("modified", f.Modified);
  r.Str("parentId", f.ParentID);
  r.Int("flags", f.Flags);
  r.Bool("isFolder", f.IsFolder);
  if (!r.error.empty()) return Fail(r.error);
  return f;
}

// Shared by single items and listing entries, so both are written with the same keys in the same
// order.
Ordered FileItemJson(const FileItem& f) {
  Ordered j;
  j["id"] = f.Id;
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["created"] = f.Created;
  j["modified"] = f.Modified;
  j["parentId"] = f.ParentID;
  j["flags"] = f.Flags;
  j["isFolder"] = f.IsFolder;
  return j;
}

Result<RootFolder> ReadRootFolder(const Json& j) {
  if (!j.is_object()) return Fail("json: expected an object");
  RootFolder f;
  Reader r{j, {}};
  r.Str("id", f.Id);
  r.Str("name", f.Name);
  r.Str("type", f.Type);
  if (!r.error.empty()) return Fail(r.error);
  return f;
}

}  // namespace

std::string detail::Dump(const Ordered& j) { return j.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
using detail::Dump;

std::string ToJson(const FileItem& item) { return Dump(FileItemJson(item)); }

std::string ToJson(const ListResponse& list) {
  Ordered j;
  j["files"] = Ordered::array();
  for (const auto& f : list.Files) j["files"].push_back(FileItemJson(f));
  return Dump(j);
}

std::string ToJson(const RootFolder& folder) {
  Ordered j;
  j["id"] = folder.Id;
  j["name"] = folder.Name;
  j["type"] = folder.Type;
  return Dump(j);
}

std::string ToJson(const AccountStorage& s) {
  Ordered j;
  j["size"] = s.Size;
  j["available"] = s.Available;
  j["used"] = s.Used;
  return Dump(j);
}

std::string ToJson(const FileMetadata& m) {
  Ordered j;
  j["filename"] = m.FileName;
  j["parentId"] = m.ParentID;
  j["fileSize"] = m.FileSize;
  j["modified"] = m.Modified;
  j["conflictHandling"] = m.ConflictHandling;
  return Dump(j);
}

std::string ToJson(const FileLock& l) {
  Ordered j;
  j["lockId"] = l.Id;
  j["fileId"] = l.FileId;
  j["owner"] = l.Owner;
  j["created"] = l.Created;
  j["expire"] = l.Expires;
  return Dump(j);
}

Result<FileItem> ParseFileItem(std::string_view json) {
  auto j = ParseText(json);
  if (!j) return Fail(j.error());
  return ReadFileItem(*j);
}

Result<ListResponse> ParseListResponse(std::string_view json) {
  auto j = ParseText(json);
  if (!j) return Fail(j.error());
  ListResponse out;
  // A JSON null body, or a missing or null "files" member, is an empty listing.
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail("json: expected an object");
  const Json* files = Member(*j, "files");
  if (!files || files->is_null()) return out;
  if (!files->is_array()) return Fail("json: wrong type for member \"files\"");
  for (const auto& item : *files) {
    // A null entry becomes a default FileItem rather than being skipped, so the count matches the
    // reply's array.
    if (item.is_null()) {
      out.Files.emplace_back();
      continue;
    }
    auto f = ReadFileItem(item);
    // One malformed entry fails the whole listing.
    if (!f) return Fail(f.error());
    out.Files.push_back(std::move(*f));
  }
  return out;
}

Result<std::vector<RootFolder>> ParseRootFolders(std::string_view json) {
  auto j = ParseText(json);
  if (!j) return Fail(j.error());
  std::vector<RootFolder> out;
  if (j->is_null()) return out;
  // Unlike the object parsers, this one expects a top-level array; a null body gives an empty
  // list.
  if (!j->is_array()) return Fail("json: expected an array");
  for (const auto& item : *j) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    auto f = ReadRootFolder(item);
    if (!f) return Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Result<AccountStorage> ParseAccountStorage(std::string_view json) {
  auto j = ParseText(json);
  if (!j) return Fail(j.error());
  // Unlike the list parsers, a null body fails here.
  if (!j->is_object()) return Fail("json: expected an object");
  AccountStorage s;
  Reader r{*j, {}};
  r.Int("size", s.Size);
  r.Int("available", s.Available);
  r.Int("used", s.Used);
  if (!r.error.empty()) return Fail(r.error);
  return s;
}

Result<FileLock> ParseFileLock(std::string_view json) {
  auto j = ParseText(json);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: expected an object");
  FileLock l;
  Reader r{*j, {}};
  r.Str("lockId", l.Id);
  r.Str("fileId", l.FileId);
  r.Str("owner", l.Owner);
  r.Str("created", l.Created);
  r.Str("expire", l.Expires);
  if (!r.error.empty()) return Fail(r.error);
  return l;
}

}  // namespace hv::api
