// Test support: starts a private hvemu on loopback and talks to its admin API.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv::test {

// A file's bytes, or "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& p);
// Writes bytes to a file, creating its folder first.
void WriteAll(const std::filesystem::path& p, const std::string& data);

struct EmuOptions {
  int tokenTtlSeconds = 3600;
  std::vector<std::string> extraArgs;  // further hvemu options, e.g. "--deny"
  std::filesystem::path root;          // empty: a fresh temp folder, removed at the end
};

// One running hvemu. Throws std::runtime_error when it cannot be started or an
// admin call fails, so a broken emulator fails the test loudly.
class Emu {
 public:
  explicit Emu(EmuOptions options = {});
  ~Emu();
  Emu(const Emu&) = delete;
  Emu& operator=(const Emu&) = delete;

  std::string Origin() const;   // "http://127.0.0.1:PORT"
  std::string ApiBase() const;  // Origin() + "/api/v4.3"
  int Port() const { return port_; }
  const std::filesystem::path& Root() const { return root_; }

  std::string MintToken(int ttlSeconds = 3600);
  nlohmann::json MintTokens(int ttlSeconds = 3600);
  void ExpireTokens();  // every access token issued so far expires now

  nlohmann::json Journal();  // array of {method, path, query, headers, bodySize, body?, status}
  void ClearJournal();
  void AddFault(const nlohmann::json& fault);
  void ClearFaults();

  // Identifier of the item at a slash path below the root ("/Docs/a.txt"), via the API.
  std::string IdOf(const std::string& path);

  // Puts an entry that no disk could hold (a name such as "..", "a\\b", "x/y" or
  // one with control characters) into the folder at parentPath, or into the
  // injected folder parentId when that is given; a file serves `content` when
  // downloaded. Returns the entry as the listing shows it (id, name, ...).
  nlohmann::json Inject(const std::string& parentPath, const std::string& name, const std::string& content = "",
                        bool isFolder = false, const std::string& parentId = "");

  void Restart();  // stop and start again on the same root (same port when it is free)

 private:
  void Start(int port);
  void Stop();
  nlohmann::json Admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr);

  EmuOptions options_;
  std::filesystem::path root_;
  bool ownRoot_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::filesystem::path HvcliPath();
std::filesystem::path HvemuPath();
std::filesystem::path FollowBrowserScript();  // tests/support/follow-browser.sh

}  // namespace hv::test
