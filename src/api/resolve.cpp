#include "api/client.h"
#include "api/internal.h"
#include "api/paths.h"

namespace hv::api {

using namespace detail;

namespace {

Result<FileItem> ResolveNormalized(const std::string& apiUrl, const std::string& token,
                                   const std::string& path) {
  const std::string parent = ParentPath(path);
  const std::string name = BaseName(path);

  // Top-level names are root folders first; a failing root-folder call is not
  // reported, the lookup just goes on.
  if (parent == "/") {
    if (auto roots = GetRootFolders(apiUrl, token)) {
      const std::string folded = FoldCase(name);
      for (const auto& root : *roots) {
        if (FoldCase(root.Name) == folded) {
          FileItem item;
          item.Id = root.Id;
          item.Name = root.Name;
          item.IsFolder = true;
          return item;
        }
      }
    }
  }

  // Direct lookup; a reply other than the item only means the walk has to be taken.
  auto direct = Exchange(NewRequest(
      "GET", apiUrl + "/files?" + net::FormEncode({{"path", path}}), token, Accept::Json));
  if (direct && direct->status == 200) {
    if (auto item = ParseFileItem(direct->body)) return item;
  }
  // No reply at all (no route, the proxy, a certificate): the walk would take
  // the same road, and this cause is the one worth reporting.
  if (!direct && path != "/") return Fail(direct.error());

  // A lookup the service never answered says so: "not found" would be wrong.
  if (path == "/") return direct ? Fail("could not find root via API") : Fail("could not find root via API", direct.error());

  // The parent goes through normalising again: "/../x" has the parent "/..",
  // which is the root.
  auto parentItem = ResolveNormalized(apiUrl, token, NormalizeRemotePath(parent));
  if (!parentItem) return Fail("could not find parent '" + parent + "'", parentItem.error());
  auto children = ListFiles(apiUrl, token, parentItem->Id);
  if (!children) return Fail("could not list content of '" + parent + "'");
  const std::string folded = FoldCase(name);
  for (const auto& child : *children)
    if (FoldCase(child.Name) == folded) return child;
  return Fail("did not find '" + name + "' in '" + parent + "' (404)");
}

}  // namespace

Result<FileItem> ResolveItem(const std::string& apiUrl, const std::string& token,
                             const std::string& path) {
  return ResolveNormalized(apiUrl, token, NormalizeRemotePath(path));
}

Result<std::string> ResolvePath(const std::string& apiUrl, const std::string& token,
                                const std::string& path) {
  auto item = ResolveItem(apiUrl, token, path);
  if (!item) return Fail(item.error());
  return item->Id;
}

}  // namespace hv::api
