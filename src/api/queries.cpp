/*
 * Read-only queries to the storage API: folder listings, root folders, item size and account
 * storage. Each builds a GET with NewRequest and sends it through Exchange. A transport failure
 * and then any unexpected status fail the call, and the body is parsed with the record parsers.
 * Only ListFiles pages: it asks for pages of 1000 entries sorted by name until a short page
 * arrives, and joins them.
 */
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "api/client.h"
#include "api/internal.h"

namespace hv::api {

using namespace detail;

namespace {
constexpr std::size_t kListPageSize = 1000;
}  // namespace

Result<std::vector<FileItem>> ListFiles(const std::string& apiUrl, const std::string& token,
                                        const std::string& folder) {
  std::string url;
  std::string path;
  // A folder starting with "/", or the word "root" (which becomes "/"), is addressed by path on
  // the contents endpoint; anything else is put into the URL as an item id.
  if (folder.starts_with("/") || folder == "root") {
    url = apiUrl + "/files/contents";
    path = folder == "root" ? "/" : folder;
  } else {
    url = apiUrl + "/files/" + folder + "/contents";
  }
  // Every page, until one comes back short: callers must see the whole folder.
  std::vector<FileItem> all;
  std::size_t previousStart = 0;  // where the last page's entries begin in `all`
  for (long page = 0;; ++page) {
    std::vector<std::pair<std::string, std::string>> query = {{"pageIndex", std::to_string(page)},
                                                              {"pageSize", std::to_string(kListPageSize)}};
    if (!path.empty()) query.emplace_back("path", path);
    query.emplace_back("sortExpression", "name asc");  // keys stay in ascending order
    // FormEncode receives the keys already in ascending order, which the comment above the sort
    // key relies on.
    auto res = Exchange(NewRequest("GET", url + "?" + net::FormEncode(query), token, Accept::Json));
    if (!res) return Fail(res.error());
    if (res->status != 200)
      return Fail("server error " + std::to_string(res->status) + ": " + ReplyText(res->body));
    auto list = ParseListResponse(res->body);
    if (!list) return Fail("unknown JSON format");
    const std::size_t count = list->Files.size();
    // A service that ignores pageIndex would hand out its first page forever.
    if (page > 0 && count > 0 && list->Files.front().Id == all[previousStart].Id &&
        list->Files.front().Name == all[previousStart].Name)
      return Fail("server error: the listing repeats page " + std::to_string(page - 1));
    // Recorded before appending, so the next page's first entry is compared with the first entry
    // of this page, not with the start of the whole list.
    previousStart = all.size();
    for (auto& item : list->Files) {
      // Bit 0 of Flags marks a folder even when isFolder is absent or false.
      if (item.Flags & 1) item.IsFolder = true;
      all.push_back(std::move(item));
    }
    // A page holding exactly 1000 entries always leads to one more request, which may come back
    // empty.
    if (count < kListPageSize) break;
  }
  return all;
}

Result<std::vector<RootFolder>> GetRootFolders(const std::string& apiUrl, const std::string& token) {
  auto res = Exchange(NewRequest("GET", apiUrl + "/settings/rootfolders", token, Accept::Json));
  if (!res) return Fail(res.error());
  // A 404 is taken as an account without root folders, not as an error.
  if (res->status == 404) return std::vector<RootFolder>{};
  if (res->status != 200) return Fail("server error " + std::to_string(res->status));
  auto folders = ParseRootFolders(res->body);
  if (!folders) return Fail("unknown JSON format");
  return folders;
}

Result<std::int64_t> GetItemSize(const std::string& apiUrl, const std::string& itemId,
                                 const std::string& token) {
  auto res = Exchange(NewRequest("GET", apiUrl + "/files/" + itemId + "/size", token, Accept::Json));
  if (!res) return Fail("network error", res.error());
  if (res->status != 200) return Fail("status " + std::to_string(res->status) + ": " + ReplyText(res->body));
  // A bare JSON integer.
  const auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return Fail("could not parse response", Error("invalid JSON"));
  // Integers above INT64_MAX are rejected so the value always fits; floats and non-numbers fail
  // the same way.
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return Fail("could not parse response", Error("json: expected an integer"));
  const std::int64_t value = j.get<std::int64_t>();
  return value;
}

Result<AccountStorage> GetDiskUsage(const std::string& apiUrl, const std::string& token) {
  auto res = Exchange(NewRequest("GET", apiUrl + "/account/storage", token, Accept::Json));
  if (!res) return Fail("network error", res.error());
  if (res->status != 200) return Fail("status " + std::to_string(res->status) + ": " + ReplyText(res->body));
  auto storage = ParseAccountStorage(res->body);
  if (!storage) return Fail("could not parse response", storage.error());
  return storage;
}

}  // namespace hv::api
