// The loopback-only admin API under /_emu/: faults, journal, tokens for tests.
#include <atomic>
#include <chrono>
#include <thread>

#include "server.h"

namespace hvemu {

RequestState& Current() {
  thread_local RequestState state;
  return state;
}

// Builds one fault rule from a JSON object in which every key is optional: {} matches the first
// request of any method to any path, once, and with status 0 it replaces no reply.
Fault FaultFromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault f;
  f.method = j.value("method", "*");
  f.path = j.value("path", "*");
  f.nth = j.value("nth", 1);
  f.times = j.value("times", 1);
  f.status = j.value("status", 0);
  f.body = j.value("body", "");
  f.contentType = j.value("contentType", "text/plain");
  // A value of -1 in the cut and fromByte fields means "off"; a cut of 0 breaks the transfer
  // before its first byte.
  f.cutRequestAfter = j.value("cutRequestAfter", int64_t{-1});
  f.cutResponseAfter = j.value("cutResponseAfter", int64_t{-1});
  f.delayMs = j.value("delayMs", 0);
  f.ignoreRange = j.value("ignoreRange", false);
  f.omitContentLength = j.value("omitContentLength", false);
  f.dropRangeHeader = j.value("dropRangeHeader", false);
  f.neverAnswer = j.value("neverAnswer", false);
  f.expireToken = j.value("expireToken", false);
  f.statusAfter = j.value("statusAfter", 0);
  f.fromByte = j.value("fromByte", int64_t{-1});
  if (f.statusAfter != 0 && (f.statusAfter < 100 || f.statusAfter > 599)) throw std::invalid_argument("statusAfter out of range");
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) throw std::invalid_argument("headers is a JSON object of strings");
    for (auto& [k, v] : j["headers"].items()) {
      // Header names may not contain CR, LF or ':', and values may not contain CR or LF, so each
      // pair stays a single header line in the reply.
      if (!v.is_string() || k.find_first_of("\r\n:") != std::string::npos ||
          v.get<std::string>().find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("headers is a JSON object of strings");
      f.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // garbageBytes: a body of that many bytes that are no text at all (status 200 unless given).
  if (const int64_t n = j.value("garbageBytes", int64_t{-1}); n >= 0) {
    // 64 << 20 is 64 MiB; the check comes before the resize, so an oversized request allocates
    // nothing.
    if (n > (64 << 20)) throw std::invalid_argument("garbageBytes is limited to 64 MiB");
    f.body.resize(static_cast<size_t>(n));
    // A fixed seed with the same three shift steps makes a body of n bytes identical on every run,
    // and equal to the first n bytes of a longer one.
    uint32_t x = 2463534242u;  // xorshift: the same bytes every time
    for (auto& c : f.body) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Each byte is the low eight bits of the state after one step.
      c = static_cast<char>(x);
    }
    // By default garbage is a 200 labelled application/json, so the client accepts the reply and
    // must then fail to parse it; an explicit status or contentType wins.
    if (f.status == 0) f.status = 200;
    if (!j.contains("contentType")) f.contentType = "application/json";
  }
  // These range checks run after garbageBytes has filled in its default status, so a garbage rule
  // with no status passes as 200.
  if (f.nth < 1 || f.times < 1) throw std::invalid_argument("nth and times start at 1");
  if (f.status != 0 && (f.status < 100 || f.status > 599)) throw std::invalid_argument("status out of range");
  return f;
}

namespace {
// Set once on shutdown and read from any thread without the admin mutex.
std::atomic<bool> stopping{false};
}
bool Stopping() { return stopping; }
void SetStopping() { stopping = true; }

// A chunk starting at `from` or later; a probe or no range is not one.
static bool RangeFrom(const httplib::Request& req, int64_t from) {
  // A negative fromByte, the default, puts no condition on the request.
  if (from < 0) return true;
  const auto range = ParseContentRange(req.get_header_value("Content-Range"));
  return range && !range->probe && range->first >= from;
}

// Matches /_emu itself and anything under /_emu/, but not a path such as /_emulator.
static bool IsAdminPath(const std::string& path) { return path.rfind("/_emu/", 0) == 0 || path == "/_emu"; }

// Runs before each request. Under the admin mutex it picks at most one fault for the request and
// appends the request's journal entry.
void Admin::OnRequest(const httplib::Request& req) {
  auto& cur = Current();
  // The thread-local state is reset first, so nothing from this thread's previous request carries
  // over. Admin paths return after the reset: they are neither faulted nor journaled.
  cur = RequestState{};
  if (IsAdminPath(req.path)) return;
  std::lock_guard lock(mu_);
  // A chaos draw takes precedence: the rules below still count the request but cannot fire on it.
  if (chaos_) cur.fault = DrawChaos(req);
  // Every matching rule advances its seen count even when chaos or an earlier rule has already
  // claimed this request, so nth counts all matching requests.
  for (auto it = faults_.begin(); it != faults_.end();) {
    bool methodOk = it->method == "*" || EqualsFold(it->method, req.method);
    if (methodOk && GlobMatch(it->path, req.path) && RangeFrom(req, it->fromByte)) {
      ++it->seen;
      // Example: a rule with nth 2 and times 2 fires on the second and third matching requests;
      // the third brings fired to 2 and removes the rule.
      if (!cur.fault && it->seen >= it->nth) {
        cur.fault = *it;
        if (++it->fired >= it->times) {
          // erase returns the following element, so the loop skips its own increment.
          it = faults_.erase(it);
          continue;
        }
      }
    }
    ++it;
  }
  // The target still carries the query string, which is split off into its own field.
  auto q = req.target.find('?');
  nlohmann::json e;
  e["seq"] = nextSeq_;
  e["method"] = req.method;
  e["path"] = req.target.substr(0, q);
  e["query"] = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  nlohmann::json headers = nlohmann::json::object();
  for (auto& [k, v] : req.headers) {
    // These hold connection addresses, not headers the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    // A header name that appears more than once gets its values joined with ", " into one string.
    if (headers.contains(k)) headers[k] = headers[k].get<std::string>() + ", " + v;
    else headers[k] = v;
  }
  e["headers"] = headers;
  // These are placeholders that OnResponse fills in once the reply is known.
  e["bodySize"] = 0;
  e["status"] = 0;
  if (cur.fault) e["fault"] = true;
  if (cur.fault && !cur.fault->chaos.empty()) e["chaos"] = cur.fault->chaos;
  journal_.push_back(std::move(e));
  // The thread keeps the entry's sequence number rather than its index, because trimming or
  // clearing can shift indexes before the response is ready.
  cur.journalSeq = nextSeq_++;
  // A long-running server keeps the recent past only.
  constexpr size_t kJournalMax = 100000;
  // The journal is trimmed to half the cap rather than by one entry, so the erase runs only once
  // per 50,000 requests. At 100,001 entries it drops 50,001, and firstSeq_ rises by the same
  // amount so sequence numbers still map to indexes.
  if (journal_.size() > kJournalMax) {
    size_t drop = journal_.size() - kJournalMax / 2;
    journal_.erase(journal_.begin(), journal_.begin() + static_cast<long>(drop));
    firstSeq_ += static_cast<long>(drop);
  }
}

// Completes this request's journal entry with its body, parts, status and the accepted byte range.
void Admin::OnResponse(const httplib::Request& req, httplib::Response& res) {
  auto& cur = Current();
  if (cur.journalSeq < 0) return;
  std::lock_guard lock(mu_);
  long index = cur.journalSeq - firstSeq_;
  // The entry may already be gone if the journal was trimmed or cleared while the request ran.
  if (index < 0 || index >= static_cast<long>(journal_.size())) return;
  auto& e = journal_[index];
  // A streamed upload leaves req.body empty, so its size and first bytes come from what the PUT
  // handler stored in the thread-local state.
  const std::string& body = cur.streamedBytes >= 0 ? cur.streamedHead : req.body;
  int64_t size = cur.streamedBytes >= 0 ? cur.streamedBytes : static_cast<int64_t>(req.body.size());
  e["bodySize"] = size;
  // The body is recorded only when it is at most 16 KiB and held in full; a 20 KiB chunk records
  // its size alone.
  if (size > 0 && size <= 16384 && static_cast<int64_t>(body.size()) == size) e["body"] = body;
  // A multipart form is parsed while it is read, so its parts stand in for the body.
  if (req.is_multipart_form_data()) {
    nlohmann::json parts = nlohmann::json::array();
    for (auto& [name, part] : req.files) {
      nlohmann::json p = {{"name", part.name}, {"filename", part.filename}, {"contentType", part.content_type},
                          {"size", part.content.size()}};
      if (part.content.size() <= 16384) p["content"] = part.content;
      parts.push_back(std::move(p));
    }
    e["parts"] = std::move(parts);
  }
  e["status"] = res.status;
  // accepted is the half-open byte range the PUT handler wrote to disk. For example, 262144 bytes
  // kept from offset 1048576 give [1048576, 1310720].
  if (cur.acceptedFirst >= 0) e["accepted"] = {cur.acceptedFirst, cur.acceptedFirst + cur.acceptedBytes};
}

// splitmix64: small, and the same sequence for a seed on every machine.
static uint64_t NextRandom(uint64_t& state) {
  // Each call advances the state by a fixed step and then mixes it, so the output depends only on
  // the seed and on how many calls came before.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Decides whether a request matching the chaos path gets a random fault, and of which kind.
std::optional<Fault> Admin::DrawChaos(const httplib::Request& req) {
  if (!GlobMatch(chaos_->path, req.path) || chaos_->kinds.empty()) return std::nullopt;
  // The top 53 bits of one draw, scaled into [0, 1), so a rate of 0.1 fires on about one request
  // in ten.
  const double roll = static_cast<double>(NextRandom(chaosState_) >> 11) / 9007199254740992.0;
  // All three draws happen before the rate test. Every matching request therefore advances the
  // state by exactly three, and a seed gives the same decisions for the same sequence of requests.
  const uint64_t pick = NextRandom(chaosState_);
  const uint64_t where = NextRandom(chaosState_);
  if (roll >= chaos_->rate) return std::nullopt;
  Fault f;
  // Kinds are picked with equal weight, so listing a kind twice doubles its share.
  f.chaos = chaos_->kinds[pick % chaos_->kinds.size()];
  if (f.chaos == "503") {
    f.status = 503;
    f.body = "service busy\n";
  } else if (f.chaos == "429") {
    f.status = 429;
    f.body = "too many requests\n";
    f.headers.emplace_back("Retry-After", "1");
  } else if (f.chaos == "401") {
    // The 401 kind only marks the token for expiry; Admit decides whether to expire it and then
    // answers 401.
    f.expireToken = true;
  } else {  // "reset": the connection breaks in the middle of a body
    const std::string range = req.get_header_value("Content-Range");
    // Only an upload chunk with a concrete "bytes A-B/T" range gets a cut on the request side;
    // probes and all other requests get a cut on the response side.
    if (req.method == "PUT" && range.rfind("bytes */", 0) != 0 && !range.empty()) {
      const auto dash = range.find('-'), slash = range.find('/');
      int64_t a = 0, b = 0;
      try {
        a = std::stoll(range.substr(6, dash - 6));
        b = std::stoll(range.substr(dash + 1, slash - dash - 1));
      } catch (const std::exception&) {
        // An unparsable range leaves this request unfaulted instead of throwing.
        return std::nullopt;
      }
      // The cut can land anywhere in the chunk: for "bytes 0-1048575/..." it falls between 0 and
      // 1048575 bytes into the body.
      f.cutRequestAfter = static_cast<int64_t>(where % static_cast<uint64_t>(b - a + 1));
    } else {
      // Downloads and small replies alike: somewhere in the first 8 MiB.
      f.cutResponseAfter = req.method == "GET" && req.path.find("/download/") != std::string::npos
                               ? static_cast<int64_t>(where % (8u << 20))
                               : static_cast<int64_t>(where % 8);
    }
  }
  return f;
}

// The state restarts from the seed on every set, so posting the same settings again replays the
// same sequence; nullopt turns chaos off.
void Admin::SetChaos(std::optional<Chaos> chaos) {
  std::lock_guard lock(mu_);
  chaos_ = std::move(chaos);
  chaosState_ = chaos_ ? chaos_->seed : 0;
}

void Admin::AddFault(Fault f) {
  std::lock_guard lock(mu_);
  // Rules are tried in the order they were added, so when two rules match, the earlier one fires.
  faults_.push_back(std::move(f));
}

void Admin::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns a copy taken under the lock, so the caller can dump it while requests keep appending.
nlohmann::json Admin::Journal() {
  std::lock_guard lock(mu_);
  return nlohmann::json(journal_);
}

void Admin::ClearJournal() {
  std::lock_guard lock(mu_);
  // Raising firstSeq_ to nextSeq_ keeps sequence numbers increasing. Requests still running then
  // compute a negative index and skip their update.
  firstSeq_ = nextSeq_;
  journal_.clear();
}

static bool FromLoopback(const httplib::Request& req) {
  // Also accepts the IPv4-mapped IPv6 form of 127.0.0.1.
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "::ffff:127.0.0.1";
}

void SetUpAdmin(httplib::Server& svr, Context& ctx) {
  // Wraps every admin handler. It refuses callers that are not on loopback with 403, and turns any
  // exception, such as a JSON parse error or a rejected fault, into a 400 carrying the exception's
  // message.
  auto guard = [](auto fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
      if (!FromLoopback(req)) return Reply(res, 403, "admin API is for loopback only\n");
      try {
        fn(req, res);
      } catch (const std::exception& e) {
        Reply(res, 400, std::string("bad admin request: ") + e.what() + "\n");
      }
    };
  };
  svr.Post("/_emu/faults", guard([&ctx](const httplib::Request& req, httplib::Response& res) {
             auto j = nlohmann::json::parse(req.body);
             // All rules are parsed before any is added, so one bad entry in an array adds none of
             // them.
             std::vector<Fault> faults;
             if (j.is_array())
               for (auto& f : j) faults.push_back(FaultFromJson(f));
             else
               faults.push_back(FaultFromJson(j));
             for (auto& f : faults) ctx.admin.AddFault(std::move(f));
             Reply(res, 204, "");
           }));
  svr.Post("/_emu/chaos", guard([&ctx](const httplib::Request& req, httplib::Response& res) {
             auto j = nlohmann::json::parse(req.body);
             Chaos c;
             // The defaults are seed 1, one request in ten, and all four kinds; the path keeps
             // Chaos's own default when it is not given.
             c.seed = j.value("seed", uint64_t{1});
             c.rate = j.value("rate", 0.1);
             c.kinds = j.value("kinds", std::vector<std::string>{"503", "429", "reset", "401"});
             c.path = j.value("path", c.path);
             // Validation happens before SetChaos, so a rejected body leaves the previous settings
             // in force.
             if (c.rate < 0 || c.rate > 1) throw std::invalid_argument("rate lies between 0 and 1");
             for (const auto& k : c.kinds)
               if (k != "503" && k != "429" && k != "reset" && k != "401")
                 throw std::invalid_argument("kinds are 503, 429, reset and 401");
             ctx.admin.SetChaos(std::move(c));
             Reply(res, 204, "");
           }));
  svr.Delete("/_emu/chaos", guard([&ctx](const httplib::Request&, httplib::Response& res) {
               ctx.admin.SetChaos(std::nullopt);
               Reply(res, 204, "");
             }));
  svr.Delete("/_emu/faults", guard([&ctx](const httplib::Request&, httplib::Response& res) {
               ctx.admin.ClearFaults();
               Reply(res, 204, "");
             }));
  svr.Get("/_emu/journal", guard([&ctx](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            // Dumping with the replace handler turns recorded bytes that are not valid UTF-8 into
            // U+FFFD instead of throwing.
            res.set_content(ctx.admin.Journal().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            "application/json");
          }));
  svr.Delete("/_emu/journal", guard([&ctx](const httplib::Request&, httplib::Response& res) {
               ctx.admin.ClearJournal();
               Reply(res, 204, "");
             }));
  // Returns faults, chaos and the journal to their starting state; stored items and tokens are
  // left as they are.
  svr.Post("/_emu/reset", guard([&ctx](const httplib::Request&, httplib::Response& res) {
             ctx.admin.ClearFaults();
             ctx.admin.SetChaos(std::nullopt);
             ctx.admin.ClearJournal();
             Reply(res, 204, "");
           }));
  svr.Post("/_emu/token", guard([&ctx](const httplib::Request& req, httplib::Response& res) {
             int ttl = ctx.opts.tokenTtl;
             // Both an empty body and a body without "ttl" keep the server's configured TTL.
             if (!req.body.empty()) ttl = nlohmann::json::parse(req.body).value("ttl", ttl);
             ReplyJson(res, 200, ctx.tokens.Issue(ttl, "api4 openid offline_access api4.settings"));
           }));
  svr.Post("/_emu/expire-tokens", guard([&ctx](const httplib::Request&, httplib::Response& res) {
             ctx.tokens.ExpireAll();
             Reply(res, 204, "");
           }));
  // An entry with a name no disk could hold, e.g. {"parent": "/Home", "name": "..", "content": "x"}.
  svr.Post("/_emu/inject", guard([&ctx](const httplib::Request& req, httplib::Response& res) {
             auto j = nlohmann::json::parse(req.body);
             if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
               throw std::invalid_argument("a JSON object with a string \"name\" is required");
             // A given parentId takes precedence over a parent path; the path defaults to the
             // root.
             std::string parentId = j.value("parentId", "");
             if (parentId.empty()) {
               auto parent = ctx.store.ByPath(j.value("parent", "/"));
               if (!parent) return ReplyFail(res, parent.error());
               parentId = parent->id;
             }
             std::string content = j.value("content", "");
             // contentBase64 replaces content, for bytes that a JSON string cannot carry.
             if (j.contains("contentBase64")) {
               auto bytes = Base64Decode(j.at("contentBase64").get<std::string>());
               if (!bytes) throw std::invalid_argument("contentBase64 is not Base64");
               content = *bytes;
             }
             std::optional<Clock::time_point> modified;
             if (j.contains("modified")) {
               modified = ParseTime(j.at("modified").get<std::string>());
               if (!modified) throw std::invalid_argument("modified is not RFC 3339");
             }
             auto item = ctx.store.Inject(parentId, j["name"].get<std::string>(), j.value("isFolder", false), content,
                                          modified);
             if (!item) return ReplyFail(res, item.error());
             ReplyJson(res, 201, ItemJson(*item));
           }));
  // Maps a path to its item id, so tests can reach the routes that take ids.
  svr.Get("/_emu/id", guard([&ctx](const httplib::Request& req, httplib::Response& res) {
            auto item = ctx.store.ByPath(req.get_param_value("path"));
            if (!item) return ReplyFail(res, item.error());
            ReplyJson(res, 200, {{"id", item->id}});
          }));
}

}  // namespace hvemu
