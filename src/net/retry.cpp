// The retry policy and the one loop that applies it to a request.
#include "net/retry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <random>

#include "log/log.h"
#include "util/console.h"

namespace hv::net {
namespace {

// Process-wide retry count read by Policy, Retries and the fast paths of Send; SetRetries keeps it
// at 0 or above.
std::atomic<int> gRetries{0};

// Guards both the swap of the notice sink and every call through it, so a sink is never replaced
// while a notice is being written.
std::mutex gNoticeMutex;
// A function-local static, so the default sink exists before first use; SetRetryNoticeSink assigns
// over it in place.
std::function<void(const RetryNotice&)>& NoticeSink() {
  static std::function<void(const RetryNotice&)> sink = [](const RetryNotice& n) {
    // One write per line, so lines of parallel transfers never mix.
    console::Err() << RetryNoticeLine(n) + "\n" << std::flush;
  };
  return sink;
}

// One generator shared by all threads behind its own lock; values fall in [0, 1), the range
// BackoffPause expects for its jitter.
double UnitRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string PathOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find_first_of("?#", start) - start);
}

// Pauses for d or until a stop is requested; false on a stop.
bool Pause(std::chrono::milliseconds d, std::stop_token stop) {
  // A private mutex and condition variable that nothing ever notifies, so the wait ends only on
  // timeout or on a stop.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so wait_for answers false both on timeout and on a stop; the
  // stop_requested check tells the two apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Month number 1 to 12 for an English three-letter name, 0 when unknown; ParseHttpDate refuses the
// text on 0.
int Month(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", the form HTTP senders must use.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view v) {
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  char mon[4] = {0}, zone[4] = {0};
  const std::string text(v);
  // The weekday is skipped unchecked; all seven remaining fields must convert or the date is
  // refused.
  if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d %3s", &day, mon, &year, &hh, &mm, &ss, zone) != 7)
    return std::nullopt;
  const int month = Month(mon);
  // A second of 60 is let through for a leap second and simply rolls into the next minute when
  // added below.
  if (month == 0 || std::string_view(zone) != "GMT" || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the range check lets pass but the month lacks, such as 31 Apr or 29 Feb in a
  // non-leap year.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace

// Every field but retries keeps its default from RetryPolicy.
RetryPolicy Policy() {
  RetryPolicy p;
  p.retries = gRetries.load();
  return p;
}

void SetRetries(int retries) { gRetries = std::max(0, retries); }
int Retries() { return gRetries.load(); }

bool IsTransientStatus(int status) {
  // Reads the default table rather than the process policy; the two agree because only retries is
  // ever changed.
  const auto& s = RetryPolicy{}.transientStatuses;
  return std::find(s.begin(), s.end(), status) != s.end();
}

bool IsTransient(FailureKind kind) {
  // Cancelled and Other are final: trying again would not change their outcome.
  return kind == FailureKind::NoConnection || kind == FailureKind::Cut || kind == FailureKind::TimedOut;
}

// Only a connection never made proves the request did not run; a cut or a timeout may come after
// the service acted.
bool NotCarriedOut(FailureKind kind) { return kind == FailureKind::NoConnection; }

bool NotCarriedOutStatus(int status) {
  const auto& s = RetryPolicy{}.notCarriedOutStatuses;
  return std::find(s.begin(), s.end(), status) != s.end();
}

// The base starts at firstPause and doubles per retry up to longestPause: retry 1 gives 1000 ms,
// retry 3 gives 4000, retry 6 gives 16000 (32000 capped). The loop stops doubling at the cap, so a
// large retry number cannot overflow. Jitter scales by 0.8 to 1.2 as unit goes from 0 to 1: retry
// 2 with unit 0.75 gives 2000 × 1.1 = 2200 ms.
std::chrono::milliseconds BackoffPause(const RetryPolicy& policy, int retry, double unit) {
  double base = static_cast<double>(policy.firstPause.count());
  for (int i = 1; i < retry && base < static_cast<double>(policy.longestPause.count()); ++i) base *= 2;
  base = std::min(base, static_cast<double>(policy.longestPause.count()));
  const double factor = 1.0 + policy.jitter * (2.0 * unit - 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(base * factor)));
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A blank or whitespace-only value is neither a delay nor a date.
  if (value.empty()) return std::nullopt;
  // The delay-seconds form: "120" gives 120 s.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is simply "too long"; keep the number in range.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // Anything that is not all digits must be an IMF-fixdate.
  const auto when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return std::chrono::seconds(0);
  // Rounded up so the wait never ends before the named time: 1.2 s ahead gives 2 s.
  return std::chrono::ceil<std::chrono::seconds>(*when - now);
}

std::string PauseText(std::chrono::milliseconds pause) {
  char buf[32];
  // Seconds with one decimal: 2200 ms gives "2.2s", 16000 ms gives "16.0s".
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(pause.count()) / 1000.0);
  return buf;
}

std::string RetryNoticeLine(const RetryNotice& n) {
  // The cause goes through console::Printable because it may carry text from a reply body.
  return "\u23F3 Retrying in " + PauseText(n.pause) + " (attempt " + std::to_string(n.attempt) + " of " +
         std::to_string(n.total) + "): " + console::Printable(n.cause);
}

std::function<void(const RetryNotice&)> SetRetryNoticeSink(std::function<void(const RetryNotice&)> sink) {
  std::lock_guard lock(gNoticeMutex);
  // The current sink is moved out and returned so the caller can restore it with another call.
  auto previous = std::move(NoticeSink());
  // An empty function is stored as a no-op, so Next can call the sink without checking it first.
  NoticeSink() = sink ? std::move(sink) : [](const RetryNotice&) {};
  return previous;
}

std::string StatusCause(const Response& response) {
  // Only the body's first line, cut to 120 bytes, is quoted, as in "status 503: Service
  // Unavailable"; an empty body leaves "status 503".
  std::string text = "status " + std::to_string(response.status);
  std::string_view body(response.body);
  body = body.substr(0, body.find_first_of("\r\n"));
  if (body.size() > 120) body = body.substr(0, 120);
  if (!body.empty()) text += ": " + std::string(body);
  return text;
}

// The policy is copied once here; a later SetRetries does not change a Retrier already built.
Retrier::Retrier(std::string method, std::string url, std::stop_token stop)
    : method_(std::move(method)), url_(std::move(url)), stop_(std::move(stop)), policy_(Policy()) {}

bool Retrier::Next(const std::string& cause, std::optional<std::chrono::seconds> retryAfter) {
  // tries_ starts at 1 for the first try, so with retries = 2 Next answers true twice (announcing
  // attempts 2 and 3 of 3) and false on the third call.
  if (tries_ > policy_.retries || stop_.stop_requested()) return false;
  std::chrono::milliseconds pause;
  if (retryAfter) {
    // A Retry-After above longestRetryAfter (60 s) ends the tries at once; a shorter one is used
    // as is, even above longestPause.
    if (*retryAfter > policy_.longestRetryAfter) {
      gaveUp_ = Error("the service asked to wait " + std::to_string(retryAfter->count()) + " s");
      return false;
    }
    pause = *retryAfter;
  } else {
    // The backoff takes the number of tries made so far, so the first retry pauses about
    // firstPause.
    pause = BackoffPause(policy_, tries_, UnitRandom());
  }
  // Counted before the notice, which names the try about to be made.
  ++tries_;
  RetryNotice notice{method_, PathOf(url_), tries_, policy_.retries + 1, pause, cause};
  log::Warn("Retrying request", {{"method", notice.method},
                                 {"path", notice.path},
                                 {"attempt", notice.attempt},
                                 {"delay", PauseText(pause)},
                                 {"error", cause}});
  {
    // Held while the sink runs, so SetRetryNoticeSink waits for a notice in progress.
    std::lock_guard lock(gNoticeMutex);
    NoticeSink()(notice);
  }
  // A stop during the pause answers false, and the caller then returns its last result.
  return Pause(pause, stop_);
}

namespace {

// Only the first header FindHeader matches as "Authorization" is renewed; without one, or when the
// hook has no new value, the request is unchanged and false is returned.
bool Reauthorize(Request& request, const SendOptions& options) {
  for (auto& h : request.headers) {
    if (FindHeader({h}, "Authorization")) {
      if (auto fresh = options.reauthorize(h.value)) {
        h.value = *fresh;
        return true;
      }
      return false;
    }
  }
  return false;
}

Result<Response> SendImpl(Request request, const BodySink* sink, const SendOptions& options) {
  // The Retrier bounds the retries; tries below is what options.tries reports, and a
  // reauthorization does not advance it.
  Retrier retrier(request.method, request.url, request.stop);
  bool reauthorized = false;
  int tries = 0;
  // Its destructor writes the count into options.tries on every return path out of the loop.
  struct Count {
    int& n;
    int* out;
    ~Count() {
      if (out) *out = n;
    }
  } count{tries, options.tries};
  while (true) {
    ++tries;
    FailureKind kind = FailureKind::None;
    // A reply that will be tried again never reaches the caller's sink.
    bool held = false;
    bool delivered = false;  // the caller's sink saw a reply: its failure is the caller's to mend
    int heldStatus = 0;
    std::optional<std::string> heldRetryAfter;
    BodySink wrapped;
    if (sink) {
      // Decides on the reply head before any body reaches the caller. A transient status with
      // tries left that may be repeated, or a first 401 that can be reauthorized, is held back,
      // and answering false keeps it from the caller's sink.
      wrapped.onStart = [&](const Response& head) {
        // Attempt() <= Retries() mirrors the bound Next checks, so a reply is held only while Next
        // would allow another try.
        const bool willRetry = (IsTransientStatus(head.status) && retrier.Attempt() <= Retries() &&
                                (options.idempotent || NotCarriedOutStatus(head.status))) ||
                               (head.status == 401 && options.reauthorize && !reauthorized);
        if (willRetry) {
          held = true;
          heldStatus = head.status;
          heldRetryAfter = head.Header("Retry-After");
          return false;
        }
        // Once set, a later failure during the body is returned instead of retried.
        delivered = true;
        return sink->onStart ? sink->onStart(head) : true;
      };
      // Body data passes straight through; only the head is screened.
      wrapped.onData = sink->onData;
    }
    auto res = PerformClassified(request, sink ? &wrapped : nullptr, kind);
    // A held reply counts as a reply, so the caller sees None for it.
    if (options.failure) *options.failure = held ? FailureKind::None : kind;

    Response head;
    // The held reply's body was never read, so only its status and Retry-After are rebuilt for the
    // decisions below.
    if (held) {
      head.status = heldStatus;
      if (heldRetryAfter) head.headers.push_back({"Retry-After", *heldRetryAfter});
    } else if (res) {
      head = *res;
    }
    const bool replied = held || res.has_value();

    // 401: the token ran out during the run; renew it once and repeat. Not
    // counted as a retry: the failure was the token's, not the service's.
    if (!(replied && head.status == 401)) reauthorized = false;  // "once" counts 401s in a row
    if (replied && head.status == 401 && options.reauthorize && !reauthorized) {
      reauthorized = true;
      if (Reauthorize(request, options)) {
        --tries;  // the refused try did nothing
        continue;
      }
      // No new token: the refusal stands. A reply held back from the sink is
      // asked for once more, so the caller sees it as it comes.
      if (held) continue;
      return res;
    }

    if (replied) {
      // Final statuses, success among them, go back as they came.
      if (!IsTransientStatus(head.status)) return res;
      if (!options.idempotent && !NotCarriedOutStatus(head.status)) {
        // 500, 502, 504, 408: the service may have done it before failing.
        if (!options.tookEffect) return res;
        // An error from the hook means it cannot tell, so the reply stands; a reply it found
        // replaces the failed one; nullopt falls through to a retry.
        auto looked = options.tookEffect();
        if (!looked) return res;
        if (*looked) return std::move(**looked);
      }
      std::optional<std::chrono::seconds> wait;
      // A Retry-After that does not parse yields nullopt, and the normal backoff applies.
      if (auto ra = head.Header("Retry-After")) wait = ParseRetryAfter(*ra, std::chrono::system_clock::now());
      // A held reply has no body to quote.
      const std::string cause = held ? "status " + std::to_string(head.status) : StatusCause(head);
      if (!retrier.Next(cause, wait)) {
        // A refused Retry-After wait is reported as its own error, not as the last reply.
        if (retrier.GaveUp()) return Fail(*retrier.GaveUp());
        if (held) {
          // The tries ran out while the reply was held back: one more plain try
          // lets the caller see a reply as it comes. Unreachable: a reply is held
          // only while tries remain, and then Next answers true unless stopped.
          return Fail("operation cancelled");
        }
        return res;
      }
      continue;
    }

    // No reply.
    if (!IsTransient(kind) || delivered) return res;
    if (!options.idempotent && !NotCarriedOut(kind)) {
      if (!options.tookEffect) return res;
      auto looked = options.tookEffect();
      if (!looked) return res;
      if (*looked) return std::move(**looked);
    }
    // No Retry-After exists without a reply, so this pause is always the backoff.
    if (!retrier.Next(res.error().message())) return res;
  }
}

}  // namespace

namespace {
std::mutex gBearerMutex;
// Guarded by gBearerMutex; its hooks may be empty until SetBearerRenewal is called.
BearerRenewal gBearer;

// Returns a copy, so the hooks are called without holding the lock.
BearerRenewal Bearer() {
  std::lock_guard lock(gBearerMutex);
  return gBearer;
}
}  // namespace

void SetBearerRenewal(BearerRenewal renewal) {
  std::lock_guard lock(gBearerMutex);
  gBearer = std::move(renewal);
}

std::string CurrentBearer(const std::string& token, bool ahead) {
  // With retries off, a token passes through unchanged and no hook is consulted.
  if (Retries() == 0) return token;
  const BearerRenewal b = Bearer();
  return b.current ? b.current(token, ahead) : token;
}

std::function<std::optional<std::string>(const std::string&)> BearerReauthorizer() {
  if (Retries() == 0) return {};
  BearerRenewal b = Bearer();
  if (!b.renew) return {};
  // The renew hook sees and returns a bare token: the "Bearer " prefix is stripped and put back
  // here, and any other scheme is not renewed.
  return [renew = std::move(b.renew)](const std::string& authorization) -> std::optional<std::string> {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return std::nullopt;
    auto fresh = renew(authorization.substr(kBearer.size()));
    if (!fresh) return std::nullopt;
    return std::string(kBearer) + *fresh;
  };
}

Result<Response> Send(Request request, const SendOptions& options) {
  // Set first because the direct Perform path below does not count tries.
  if (options.tries) *options.tries = 1;
  // Nothing to retry, renew or report, so the request goes straight to Perform.
  if (Retries() == 0 && !options.reauthorize && !options.failure) return Perform(request);
  return SendImpl(std::move(request), nullptr, options);
}

Result<Response> Send(Request request, const BodySink& sink, const SendOptions& options) {
  if (options.tries) *options.tries = 1;
  if (Retries() == 0 && !options.reauthorize && !options.failure) return Perform(request, sink);
  return SendImpl(std::move(request), &sink, options);
}

}  // namespace hv::net
