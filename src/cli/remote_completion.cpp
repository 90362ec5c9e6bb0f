// Remote paths for shell completion: one resolution and one listing, with the
// stored token as it is. Quiet by design: no login, no refresh, no output.
#include "api/client.h"
#include "api/paths.h"
#include "auth/session.h"
#include "cli/commands.h"

namespace hv::cli {

// The word is split into a folder to list and a name prefix. "docs/re" lists "docs" for names
// starting with "re", "docs/" lists "docs" in full, and a bare "re" or an empty word lists "/".
// Matching ignores case, and folders get a trailing slash so the next completion continues inside
// them. A missing token or any failed call offers nothing.
Completion RemotePathCompletion(const std::string&, const Args&, const std::string& word) {
  auto session = auth::LoadSessionFromDisk();
  if (!session || !session->HasToken()) return {{}, Directive::Error};

  std::string folder, prefix;
  if (word.ends_with('/')) {
    folder = word;
  } else if (word.empty()) {
    folder = "/";
  } else {
    const auto slash = word.rfind('/');
    folder = slash == std::string::npos ? "." : api::CleanPath(word.substr(0, slash == 0 ? 1 : slash));
    if (folder == ".") folder = "/";
    prefix = slash == std::string::npos ? word : word.substr(slash + 1);
  }

  const std::string& apiUrl = session->ApiURL;
  const std::string& token = session->Token.AccessToken;
  auto item = api::ResolveItem(apiUrl, token, folder);
  if (!item) return {{}, Directive::Error};
  auto entries = api::ListFiles(apiUrl, token, item->Id);
  if (!entries) return {{}, Directive::Error};

  Completion result{{}, Directive::NoSpace};
  const std::string lowerPrefix = api::LowerCase(prefix);
  for (const auto& entry : *entries) {
    if (!api::LowerCase(entry.Name).starts_with(lowerPrefix)) continue;
    std::string candidate = api::CleanPath(folder + "/" + entry.Name);
    if (entry.IsFolder) candidate += "/";
    result.candidates.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace hv::cli
