#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "api/client.h"
#include "api/internal.h"

namespace hv::api {

using namespace detail;

Result<std::vector<FileItem>> ListFiles(const std::string& apiUrl, const std::string& token,
                                        const std::string& folder) {
  std::string url;
  std::vector<std::pair<std::string, std::string>> query = {{"pageIndex", "0"}, {"pageSize", "1000"}};
  if (folder.starts_with("/") || folder == "root") {
    url = apiUrl + "/files/contents";
    query.emplace_back("path", folder == "root" ? "/" : folder);
  } else {
    url = apiUrl + "/files/" + folder + "/contents";
  }
  query.emplace_back("sortExpression", "name asc");  // keys stay in ascending order
  auto res = net::Perform(NewRequest("GET", url + "?" + net::FormEncode(query), token, Accept::Json));
  if (!res) return Fail(res.error());
  if (res->status != 200)
    return Fail("server error " + std::to_string(res->status) + ": " + res->body);
  auto list = ParseListResponse(res->body);
  if (!list) return Fail("unknown JSON format");
  for (auto& item : list->Files)
    if (item.Flags & 1) item.IsFolder = true;
  return std::move(list->Files);
}

Result<std::vector<RootFolder>> GetRootFolders(const std::string& apiUrl, const std::string& token) {
  auto res = net::Perform(NewRequest("GET", apiUrl + "/settings/rootfolders", token, Accept::Json));
  if (!res) return Fail(res.error());
  if (res->status == 404) return std::vector<RootFolder>{};
  if (res->status != 200) return Fail("server error " + std::to_string(res->status));
  auto folders = ParseRootFolders(res->body);
  if (!folders) return Fail("unknown JSON format");
  return folders;
}

Result<std::int64_t> GetItemSize(const std::string& apiUrl, const std::string& itemId,
                                 const std::string& token) {
  auto res = net::Perform(NewRequest("GET", apiUrl + "/files/" + itemId + "/size", token, Accept::Json));
  if (!res) return Fail("network error", res.error());
  if (res->status != 200) return Fail("status " + std::to_string(res->status) + ": " + res->body);
  // A bare JSON integer.
  const auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return Fail("could not parse response", Error("invalid JSON"));
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return Fail("could not parse response", Error("json: expected an integer"));
  const std::int64_t value = j.get<std::int64_t>();
  return value;
}

Result<AccountStorage> GetDiskUsage(const std::string& apiUrl, const std::string& token) {
  auto res = net::Perform(NewRequest("GET", apiUrl + "/account/storage", token, Accept::Json));
  if (!res) return Fail("network error", res.error());
  if (res->status != 200) return Fail("status " + std::to_string(res->status) + ": " + res->body);
  auto storage = ParseAccountStorage(res->body);
  if (!storage) return Fail("could not parse response", storage.error());
  return storage;
}

}  // namespace hv::api
