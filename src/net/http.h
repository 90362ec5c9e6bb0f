#pragma once
// HTTP client: one request is one call with its own time limit. Bodies can be
// streamed from a file section and into a sink; a stop token aborts a transfer.
// Consecutive calls share a connection and TLS-session cache.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hv::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name (case-insensitive), if any.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct FileSection {
  std::filesystem::path path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given. The client adds only what HTTP itself needs (Host,
  // Content-Length / transfer framing); no Accept, no User-Agent, no Expect.
  Headers headers;
  std::string body;                       // in-memory body (ignored when bodyFile is set)
  std::optional<FileSection> bodyFile;    // streamed from disk, never held whole
  std::chrono::milliseconds timeout{0};   // limit for the whole call; 0 = none
  std::stop_token stop;                   // a requested stop aborts the transfer
  // Called with the number of request-body bytes handed to the transport so far.
  std::function<void(std::int64_t sent)> onUploadProgress;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the body went to a sink
  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Receives a reply body as it arrives. onStart sees the status and headers before
// the first body byte. Returning false from either aborts the call, which then
// fails with an error.
struct BodySink {
  std::function<bool(const Response& head)> onStart;
  std::function<bool(const char* data, std::size_t size)> onData;
};

// Performs the request; the reply body is collected into Response::body.
// Transport failures (refused, timed out, aborted) are errors; any HTTP status is not.
Result<Response> Perform(const Request& request);
// Performs the request, streaming the reply body to the sink.
Result<Response> Perform(const Request& request, const BodySink& sink);

// Closes the cached connections once the transfers running now have ended;
// later calls connect afresh.
void CloseIdleConnections();

// True when the error came from a stop request.
bool IsCancelled(const Error& error);

// Percent-encoding of a query or form value, with '+' for spaces.
std::string QueryEscape(std::string_view value);
// key=value pairs joined by '&', keys and values query-escaped, in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace hv::net
