#pragma once
// Request building shared by the operations of the storage client.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "api/timefmt.h"
#include "net/http.h"
#include "net/retry.h"

namespace hv::api::detail {

// JSON text for the service: invalid UTF-8 in a name is replaced, never an abort.
std::string Dump(const nlohmann::ordered_json& j);

inline constexpr std::chrono::milliseconds kCallLimit{10'000};
inline constexpr std::chrono::milliseconds kUploadStartLimit{30'000};

enum class Accept { Json, None };

// A request carrying the bearer token, "Accept: application/json" when asked,
// and the 10-second limit (the caller changes it where the exchange differs).
inline net::Request NewRequest(std::string method, std::string url, const std::string& token,
                               Accept accept) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + token});
  if (accept == Accept::Json) r.headers.push_back({"Accept", "application/json"});
  r.timeout = kCallLimit;
  return r;
}

// Sends a request of the storage client: the one place where the retry policy,
// the token in force and its renewal after a 401 apply. `changes` marks a
// request that may take effect only once (a POST): it is repeated only when
// the failure shows it was not carried out, or after `tookEffect` (see
// net::SendOptions) found that it was not.
struct SendHow {
  bool changes = false;
  std::function<Result<std::optional<net::Response>>()> tookEffect;
  bool longTransfer = false;  // renew a token that runs out within minutes first
  int* tries = nullptr;       // set to the number of tries made
  net::FailureKind* failure = nullptr;  // set to why the last try got no reply
};
using TookEffect = std::function<Result<std::optional<net::Response>>()>;
inline SendHow Changes(TookEffect tookEffect = {}, bool longTransfer = false) {
  SendHow how;
  how.changes = true;
  how.tookEffect = std::move(tookEffect);
  how.longTransfer = longTransfer;
  return how;
}
inline SendHow LongTransfer(net::FailureKind* failure = nullptr) {
  SendHow how;
  how.longTransfer = true;
  how.failure = failure;
  return how;
}
inline SendHow Counted(int* tries) {
  SendHow how;
  how.tries = tries;
  return how;
}
Result<net::Response> Exchange(net::Request request, const SendHow& how = {});
Result<net::Response> Exchange(net::Request request, const net::BodySink& sink, const SendHow& how = {});

inline void SetJsonBody(net::Request& r, std::string body) {
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
}

inline bool Is2xx(int status) { return status >= 200 && status <= 299; }

// A reply body as the text of an error: trailing line ends and blanks dropped,
// so the error stays one line where the console prints it after other text.
inline std::string ReplyText(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' ||
                           body.back() == '\t'))
    body.remove_suffix(1);
  return std::string(body);
}

// A local path as UTF-8 text, for names, logs and messages. path::string() would
// go through the Windows code page, which loses or refuses many names.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

// The name as the multipart filename="..." parameter carries it: '"', CR, LF and
// '%' percent-encoded.
std::string FilenameParameter(std::string_view name);

// The multipart form of an empty file: the metadata part, then an empty file part
// (the metadata keeps the name as it is).
std::string EmptyFileForm(const std::string& boundary, const FileMetadata& meta, const std::string& name);

}  // namespace hv::api::detail

namespace hv::api {
// The body of a lock request made at `now`: it runs out an hour later.
std::string LockRequestBody(SysTime now, const std::string& owner);

}  // namespace hv::api::detail
