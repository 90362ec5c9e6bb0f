#include <nlohmann/json.hpp>

#include <random>

#include "api/client.h"
#include "api/internal.h"
#include "api/timefmt.h"
#include "log/log.h"

namespace hv::api {

using namespace detail;
using Ordered = nlohmann::ordered_json;

namespace {

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string RandomBoundary() {
  // 30 random bytes as hex, as multipart writers usually do.
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) {
    const unsigned b = rd() & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The entry of that name in a folder, if any (exact name: the service made it).
Result<std::optional<FileItem>> FindChild(const std::string& apiUrl, const std::string& token,
                                          const std::string& parentId, const std::string& name) {
  auto children = ListFiles(apiUrl, token, parentId);
  if (!children) return Fail(children.error());
  for (auto& child : *children)
    if (child.Name == name) return std::optional<FileItem>(std::move(child));
  return std::optional<FileItem>{};
}

net::Response ItemReply(const FileItem& item) {
  net::Response r;
  r.status = 200;
  r.body = ToJson(item);
  return r;
}

Status MoveOrCopy(const std::string& op, const std::string& failText, const std::string& apiUrl,
                  const std::string& itemId, const std::string& newName,
                  const std::string& destFolderId, int mode, const std::string& token) {
  Ordered body;
  body["name"] = newName;
  body["parentID"] = destFolderId;
  body["mode"] = mode;
  auto r = NewRequest("POST", apiUrl + "/files/" + itemId + "/" + op, token, Accept::None);
  SetJsonBody(r, Dump(body));
  // After a lost reply: with mode 0 the name was free, so finding it at the
  // destination means the move or copy was done. With mode 1 it may have been
  // there before: no telling, so the failure stands.
  TookEffect look;
  if (mode == 0) {
    look = [&]() -> Result<std::optional<net::Response>> {
      auto found = FindChild(apiUrl, token, destFolderId, newName);
      if (!found) return Fail(found.error());
      if (!*found) return std::optional<net::Response>{};
      return std::optional<net::Response>(ItemReply(**found));
    };
  }
  auto res = Exchange(std::move(r), Changes(std::move(look)));
  if (!res) return Fail("network error", res.error());
  if (!Is2xx(res->status))
    return Fail(failText + " (status " + std::to_string(res->status) + "): " + ReplyText(res->body));
  return {};
}

}  // namespace

// A quote, CR or LF in the name would end the parameter or the header and let
// the name forge part headers; they are percent-encoded (RFC 7578), and so is
// '%' itself so that decoding gives back exactly the name.
std::string detail::FilenameParameter(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '"' || c == '\r' || c == '\n' || c == '%') {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string detail::EmptyFileForm(const std::string& boundary, const FileMetadata& meta,
                                  const std::string& name) {
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += ToJson(meta);
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + FilenameParameter(name) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

Result<FileItem> CreateFolder(const std::string& apiUrl, const std::string& name,
                              const std::string& parentId, const std::string& token) {
  const std::string now = FormatUtcMillis(Now());  // one time for all three fields
  Ordered body;
  body["name"] = name;
  body["parentID"] = parentId;
  body["created"] = now;
  body["modified"] = now;
  body["accessed"] = now;
  body["attributes"] = 0;
  auto r = NewRequest("POST", apiUrl + "/files", token, Accept::None);
  SetJsonBody(r, Dump(body));
  // After a lost reply the folder may exist already: then it is the answer.
  auto res = Exchange(std::move(r), Changes([&]() -> Result<std::optional<net::Response>> {
                                   auto found = FindChild(apiUrl, token, parentId, name);
                                   if (!found) return Fail(found.error());
                                   if (!*found || !(*found)->IsFolder) return std::optional<net::Response>{};
                                   return std::optional<net::Response>(ItemReply(**found));
                                 }));
  if (!res) return Fail("network error", res.error());
  if (res->status != 200 && res->status != 201)
    return Fail("server error " + std::to_string(res->status) + ": " + ReplyText(res->body));
  auto item = ParseFileItem(res->body);
  if (!item) return Fail("could not parse response", item.error());
  return item;
}

Status CreateEmptyFile(const std::string& apiUrl, const std::string& name,
                       const std::string& parentId, const std::string& token) {
  log::Info("Creating empty file", {{"name", name}, {"parentId", parentId}});
  FileMetadata meta;
  meta.FileName = name;
  meta.ParentID = parentId;
  meta.FileSize = 0;
  meta.Modified = FormatUtcMillis(Now());
  meta.ConflictHandling = 1;

  const std::string boundary = RandomBoundary();
  std::string body = EmptyFileForm(boundary, meta, name);

  auto r = NewRequest("POST", apiUrl + "/upload", token, Accept::None);
  r.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  r.body = std::move(body);
  // After a lost reply an empty file of that name means it was created.
  auto res = Exchange(std::move(r), Changes([&]() -> Result<std::optional<net::Response>> {
                                   auto found = FindChild(apiUrl, token, parentId, name);
                                   if (!found) return Fail(found.error());
                                   if (!*found || (*found)->IsFolder || (*found)->Size != 0)
                                     return std::optional<net::Response>{};
                                   return std::optional<net::Response>(ItemReply(**found));
                                 }));
  if (!res) return Fail(res.error());
  if (!Is2xx(res->status))
    return Fail("failed to create empty file (status " + std::to_string(res->status) + "): " + ReplyText(res->body));
  return {};
}

Status MoveObject(const std::string& apiUrl, const std::string& itemId, const std::string& newName,
                  const std::string& destFolderId, int mode, const std::string& token) {
  return MoveOrCopy("move", "could not move/rename", apiUrl, itemId, newName, destFolderId, mode, token);
}

Status CopyObject(const std::string& apiUrl, const std::string& itemId, const std::string& newName,
                  const std::string& destFolderId, int mode, const std::string& token) {
  return MoveOrCopy("copy", "could not copy", apiUrl, itemId, newName, destFolderId, mode, token);
}

Status DeleteObject(const std::string& apiUrl, const std::string& itemId, const std::string& token) {
  int tries = 1;
  auto res = Exchange(NewRequest("DELETE", apiUrl + "/files/" + itemId, token, Accept::None), Counted(&tries));
  if (!res) return Fail("network error", res.error());
  // Gone on a repeat: an earlier try whose reply was lost deleted it.
  if (res->status == 404 && tries > 1) return {};
  if (!Is2xx(res->status)) return Fail("status " + std::to_string(res->status) + ": " + ReplyText(res->body));
  return {};
}

}  // namespace hv::api
