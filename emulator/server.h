// hvemu's shared pieces: options, tokens, the fault queue and journal, and the route setup.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "store.h"
#include "util.h"

namespace hvemu {

struct Options {
  std::filesystem::path root;
  int port = 8090;
  int tokenTtl = 3600;
  int64_t quota = 100LL * 1024 * 1024 * 1024;
  bool deny = false;
  bool noBasicAuth = false;
  std::string clientId = "hv_cli";
  std::string clientSecret;  // empty: any secret is accepted
  std::vector<std::string> redirectUris = {"http://localhost:8080/callback"};
  std::string tlsCert, tlsKey;
  bool verbose = false;
};

// Access and refresh tokens. Only their SHA-256 digests are kept, in memory and in
// the state folder, so that tokens survive a restart without lying around in clear.
class Tokens {
 public:
  Tokens(std::filesystem::path file, int defaultTtl);
  nlohmann::ordered_json Issue(int ttlSeconds, const std::string& scope);
  std::optional<nlohmann::ordered_json> Refresh(const std::string& refreshToken);
  bool Valid(const std::string& accessToken);
  void Revoke(const std::string& token);
  void ExpireAll();
  void Expire(const std::string& accessToken);
  // Milliseconds since the access token was issued; -1 when unknown.
  int64_t AgeMs(const std::string& accessToken);

 private:
  struct Access {
    int64_t expiresMs;
    bool revoked = false;
    int64_t issuedMs = 0;  // in memory only: 0 after a restart
  };
  struct Refreshing {
    std::string scope;
    bool revoked = false;
  };
  void Save();
  std::filesystem::path file_;
  int defaultTtl_;
  std::mutex mu_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refreshing> refresh_;
};

struct Fault {
  std::string method = "*";
  std::string path = "*";
  int nth = 1;
  int times = 1;
  int status = 0;
  std::string body;
  std::string contentType = "text/plain";
  int64_t cutRequestAfter = -1;
  int64_t cutResponseAfter = -1;
  int delayMs = 0;
  bool ignoreRange = false;
  bool omitContentLength = false;
  bool dropRangeHeader = false;
  bool neverAnswer = false;  // hold the request until the server stops
  bool expireToken = false;  // the request's access token runs out now (a 401 follows)
  int statusAfter = 0;       // the work is done, then the reply says this status (a gateway's error)
  int64_t fromByte = -1;     // only requests whose Content-Range starts at this byte or later
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
  std::string chaos;         // the kind, when the seeded random mode made this fault
  int seen = 0;
  int fired = 0;
};
Fault FaultFromJson(const nlohmann::json& j);
// A Content-Range header: "bytes */T" (probe) or "bytes A-B/T".
struct ContentRange {
  bool probe = false;
  int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(const std::string& h);  // throws on a malformed fault
// Set once the server is stopping: requests held by a neverAnswer fault let go.
bool Stopping();
void SetStopping();

// What the current request carries along between the routing stages (one thread per request).
struct RequestState {
  long journalSeq = -1;
  std::optional<Fault> fault;
  int64_t streamedBytes = -1;
  std::string streamedHead;  // the first bytes of a streamed body, for the journal
  int64_t acceptedFirst = -1;  // an upload chunk: the bytes kept, from here
  int64_t acceptedBytes = 0;
};

// Seeded random faults: each matching request fails with probability `rate`,
// with one of `kinds` ("503", "429", "reset", "401"), drawn from one generator,
// so the same seed and the same requests give the same faults.
struct Chaos {
  uint64_t seed = 0;
  double rate = 0;
  std::vector<std::string> kinds;
  std::string path = "/api/*";
};
RequestState& Current();

class Admin {
 public:
  void OnRequest(const httplib::Request& req);   // counts faults and opens the journal entry
  void OnResponse(const httplib::Request& req, httplib::Response& res);
  void AddFault(Fault f);
  void ClearFaults();
  void SetChaos(std::optional<Chaos> chaos);
  nlohmann::json Journal();
  void ClearJournal();

 private:
  std::mutex mu_;
  std::deque<Fault> faults_;
  std::optional<Chaos> chaos_;
  uint64_t chaosState_ = 0;
  std::optional<Fault> DrawChaos(const httplib::Request& req);
  std::vector<nlohmann::json> journal_;
  long nextSeq_ = 0;
  long firstSeq_ = 0;
};

struct Context {
  Options opts;
  std::string origin;
  Store store;
  Tokens tokens;
  Admin admin;
  Context(Options o);
};

std::optional<std::string> BearerOf(const httplib::Request& req);

void SetUpIdentity(httplib::Server& svr, Context& ctx);
void SetUpApi(httplib::Server& svr, Context& ctx);
void SetUpAdmin(httplib::Server& svr, Context& ctx);

// Sends a small reply; JSON replies use this too.
void Reply(httplib::Response& res, int status, const std::string& body, const std::string& type = "text/plain");
void ReplyJson(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void ReplyFail(httplib::Response& res, const Fail& f);

}  // namespace hvemu
