#pragma once
// Retries inside one run. One table (RetryPolicy) says which failures are
// transient, how often a request is tried again and how long to pause; Send
// applies it to a request, and Retrier lets a transfer that recovers in its own
// way (an upload probing its session, a download continuing with a range)
// count, pause and report its attempts by the same rules.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.h"

namespace hv::net {

// Why a try got no usable reply, as far as trying again is concerned.
enum class FailureKind {
  None,          // a reply came
  NoConnection,  // no connection was made: the request never reached the service
  Cut,           // the connection broke (reset, closed early, nothing received)
  TimedOut,      // the time limit or the stall limit ran out
  Cancelled,     // a stop was requested
  Other,         // anything else (a local file, a refused reply, a bad URL)
};

struct RetryPolicy {
  int retries = 0;  // tries after the first; 0 = every failure is final
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{16000};  // the doubling stops here
  double jitter = 0.2;                            // ± this share of the pause
  std::chrono::seconds longestRetryAfter{60};     // a longer wait fails at once
  std::array<int, 6> transientStatuses{408, 429, 500, 502, 503, 504};
  // Statuses that show the service did not carry the request out.
  std::array<int, 2> notCarriedOutStatuses{429, 503};
  std::chrono::seconds refreshAhead{300};  // a token expiring this soon is renewed first
};

// The process-wide policy; its retries start at 0 and the command line sets them.
RetryPolicy Policy();
void SetRetries(int retries);
int Retries();

bool IsTransientStatus(int status);
bool IsTransient(FailureKind kind);
// The request certainly did not take effect.
bool NotCarriedOut(FailureKind kind);
bool NotCarriedOutStatus(int status);

// The pause before retry number `retry` (1 for the first), with jitter drawn
// from `unit` in [0, 1): 1 s doubling to 16 s, each ±20 %.
std::chrono::milliseconds BackoffPause(const RetryPolicy& policy, int retry, double unit);

// A Retry-After value (delay seconds or an HTTP date) as a wait from `now`;
// nullopt when it is neither. A date in the past is a wait of 0.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

// "1.2s": the pause as the retry notice shows it.
std::string PauseText(std::chrono::milliseconds pause);

// What a retry notice carries; the notice itself is one line on standard error
// and one Warn record.
struct RetryNotice {
  std::string method;
  std::string path;  // the URL's path, without the query
  int attempt = 0;   // the try about to be made, counting the first
  int total = 0;     // tries in all
  std::chrono::milliseconds pause{0};
  std::string cause;
};
// The notice's line, without a line end.
std::string RetryNoticeLine(const RetryNotice& notice);
// Where the notice line goes; the default writes it to standard error. The
// file manager silences it (an empty sink), since its screen owns the
// terminal; a folder walk that draws a summary line takes the line itself.
// Returns the sink it replaces, for the caller to put back.
std::function<void(const RetryNotice&)> SetRetryNoticeSink(std::function<void(const RetryNotice&)> sink);

// One logical request's (or transfer's) tries.
class Retrier {
 public:
  Retrier(std::string method, std::string url, std::stop_token stop = {});

  // After a failed try: true when another try may be made now. It has written
  // the notice and paused (a stop ends the pause and answers false). With
  // retryAfter set, that wait replaces the backoff; a wait beyond the longest
  // honoured one answers false and sets GaveUp().
  bool Next(const std::string& cause, std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  // Set when Next refused because the service asked for a longer wait.
  const std::optional<Error>& GaveUp() const { return gaveUp_; }
  int Attempt() const { return tries_; }  // tries made so far

 private:
  std::string method_, url_;
  std::stop_token stop_;
  RetryPolicy policy_;
  int tries_ = 1;
  std::optional<Error> gaveUp_;
};

// Tells how a request may be repeated and what to do around it.
struct SendOptions {
  // GET, HEAD, DELETE and PUT of a known body may be repeated after any
  // transient failure; a POST only when the failure shows it was not carried out.
  bool idempotent = true;
  // For a non-idempotent request after a failure that may have taken effect:
  // looks whether it did. A reply stands in for the lost one; nullopt means it
  // did not, so the request is sent again; an error means it cannot tell (the
  // failure is returned). Unset: the failure is returned.
  std::function<Result<std::optional<Response>>()> tookEffect;
  // A 401 reply: a fresh value for the "Authorization" header, or nullopt.
  // Called at most once per request.
  std::function<std::optional<std::string>(const std::string& authorization)> reauthorize;
  // Set to the number of tries made (1 when the first one answered).
  int* tries = nullptr;
  // Set to why the last try got no reply (None when it got one).
  FailureKind* failure = nullptr;
};

// Performs the request under the process-wide policy. With 0 retries and no
// reauthorize hook this is Perform exactly. Transient failures are tried again
// after a pause; when the tries run out, the last reply or failure is returned
// as it came. With a sink, only failures before the reply body starts are
// repeated (the sink never sees a reply that is tried again).
Result<Response> Send(Request request, const SendOptions& options = {});
Result<Response> Send(Request request, const BodySink& sink, const SendOptions& options = {});

// Bearer tokens renewed during the run. The session code sets this up when a
// command starts; requests that carry a token it knows use it to send the
// token in force and to renew it after a 401.
struct BearerRenewal {
  // The token to send in place of `token` (itself, when unknown). With `ahead`,
  // a token that runs out within refreshAhead is renewed first.
  std::function<std::string(const std::string& token, bool ahead)> current;
  // A new token after `stale` was refused; nullopt when none can be had.
  std::function<std::optional<std::string>(const std::string& stale)> renew;
};
void SetBearerRenewal(BearerRenewal renewal);
// The token in force for `token`, renewed ahead of its end when `ahead` is set;
// `token` itself while retries are off or nothing is set up.
std::string CurrentBearer(const std::string& token, bool ahead = false);
// The "Authorization" renewal hook for SendOptions::reauthorize; empty while
// retries are off or nothing is set up.
std::function<std::optional<std::string>(const std::string&)> BearerReauthorizer();

// Perform that also says why a try failed.
Result<Response> PerformClassified(const Request& request, const BodySink* sink, FailureKind& kind);

// The text of a retry's cause for a reply with a transient status.
std::string StatusCause(const Response& response);

}  // namespace hv::net
