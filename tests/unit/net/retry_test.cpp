// The retry policy: its table as pure functions, and Send against a scripted
// loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "net/retry.h"
#include "util/console.h"

namespace hv::net {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, WhatIsTransient) {
  for (int s : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(IsTransientStatus(s)) << s;
  for (int s : {200, 308, 400, 401, 403, 404, 409, 416, 501, 505}) EXPECT_FALSE(IsTransientStatus(s)) << s;
  EXPECT_TRUE(IsTransient(FailureKind::NoConnection));
  EXPECT_TRUE(IsTransient(FailureKind::Cut));
  EXPECT_TRUE(IsTransient(FailureKind::TimedOut));
  EXPECT_FALSE(IsTransient(FailureKind::Cancelled));
  EXPECT_FALSE(IsTransient(FailureKind::Other));
  // Only these show that a POST was not carried out.
  EXPECT_TRUE(NotCarriedOut(FailureKind::NoConnection));
  EXPECT_FALSE(NotCarriedOut(FailureKind::Cut));
  EXPECT_FALSE(NotCarriedOut(FailureKind::TimedOut));
  EXPECT_TRUE(NotCarriedOutStatus(429));
  EXPECT_TRUE(NotCarriedOutStatus(503));
  for (int s : {408, 500, 502, 504}) EXPECT_FALSE(NotCarriedOutStatus(s)) << s;
}

TEST(RetryPolicy, BackoffDoublesToSixteenSecondsWithJitter) {
  const RetryPolicy p;
  struct Case {
    int retry;
    double unit;
    std::chrono::milliseconds pause;
  } cases[] = {
      {1, 0.5, 1000ms}, {2, 0.5, 2000ms}, {3, 0.5, 4000ms},   {4, 0.5, 8000ms},
      {5, 0.5, 16000ms}, {6, 0.5, 16000ms}, {40, 0.5, 16000ms},  // capped
      {1, 0.0, 800ms},  {1, 0.999999, 1200ms}, {5, 0.0, 12800ms}, {5, 0.999999, 19200ms},  // ±20 %
  };
  for (const auto& c : cases) EXPECT_EQ(BackoffPause(p, c.retry, c.unit), c.pause) << c.retry << " " << c.unit;
}

TEST(RetryPolicy, RetryAfterInSecondsOrAnHttpDate) {
  using namespace std::chrono;
  const auto now = sys_days{2026y / 12 / 15} + 10h;
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  } cases[] = {
      {"1", 1s},
      {" 120 ", 120s},
      {"0", 0s},
      {"Tue, 15 Dec 2026 10:00:30 GMT", 30s},
      {"Tue, 15 Dec 2026 09:00:00 GMT", 0s},  // already past
      {"Tue, 15 Dec 2026 10:02:00 GMT", 120s},
      {"99999999999999", 999'999'999s},  // huge: simply too long
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 15 Dec 2026 10:00:30 CET", std::nullopt},
      {"Tue, 31 Feb 2026 10:00:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait) << c.value;
  EXPECT_EQ(PauseText(1234ms), "1.2s");
  EXPECT_EQ(PauseText(16000ms), "16.0s");
}

// One scripted reply; an empty script answers 200 "ok".
struct Reply {
  int status = 200;
  std::string body = "ok";
  httplib::Headers headers;
  bool cut = false;  // announce the body, send half of it, break the connection
};

class SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server();
    auto handle = [](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req.method + " " + req.get_header_value("Authorization"));
        if (!script_.empty()) {
          r = script_.front();
          script_.pop_front();
        }
      }
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      if (r.cut) {
        auto body = std::make_shared<std::string>(r.body);
        res.set_content_provider(body->size(), "text/plain",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 });
      } else {
        res.set_content(r.body, "text/plain");
      }
    };
    server_->Get("/x", handle);
    server_->Post("/x", handle);
    server_->Delete("/x", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  void SetUp() override {
    std::lock_guard lock(mu_);
    script_.clear();
    seen_.clear();
    SetRetries(3);
    log::SetOutputForTest(&log_);
  }
  void TearDown() override {
    SetRetries(0);
    log::SetOutputForTest(nullptr);
  }
  static void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  static std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static Request Req(std::string method) {
    Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/x?q=1";
    r.headers = {{"Authorization", "Bearer old"}};
    r.timeout = 5s;
    return r;
  }
  // A reply that asks for no pause, so the tests do not wait out the backoff.
  static Reply Now(int status, std::string body = "busy") {
    return {status, std::move(body), {{"Retry-After", "0"}}, false};
  }

  std::ostringstream log_;
  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  static inline std::mutex mu_;
  static inline std::deque<Reply> script_;
  static inline std::vector<std::string> seen_;
};

TEST_F(SendTest, TransientRepliesAreTriedAgainWithANoticeEach) {
  Script({Now(503), Now(429, "slow down"), {200, "fine", {}, false}});
  std::ostringstream out, err;
  console::Capture capture(&out, &err);
  auto res = Send(Req("GET"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "fine");
  EXPECT_EQ(Seen().size(), 3u);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "\u23F3 Retrying in 0.0s (attempt 2 of 4): status 503: busy\n"
            "\u23F3 Retrying in 0.0s (attempt 3 of 4): status 429: slow down\n");
  const std::string log = log_.str();
  EXPECT_NE(log.find("level=WARN msg=\"Retrying request\" method=GET path=/x attempt=2 delay=0.0s "
                     "error=\"status 503: busy\""),
            std::string::npos)
      << log;
}

TEST_F(SendTest, TheLastReplyStandsWhenTheTriesRunOut) {
  Script({Now(500, "a"), Now(502, "b"), Now(504, "c"), Now(503, "d"), Now(503, "e")});
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  auto res = Send(Req("GET"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "d");
  EXPECT_EQ(Seen().size(), 4u);  // the first try and three retries
}

TEST_F(SendTest, OtherStatusesAndZeroRetriesAreNotRepeated) {
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  Script({Now(404, "gone"), Now(503)});
  auto res = Send(Req("GET"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  SetRetries(0);
  Script({Now(503)});
  res = Send(Req("GET"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_EQ(err.str(), "");
}

TEST_F(SendTest, ALongerRetryAfterFailsAtOnce) {
  Reply wait{429, "later", {{"Retry-After", "120"}}, false};
  Script({wait});
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  auto res = Send(Req("GET"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "the service asked to wait 120 s");
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(err.str(), "");
}

TEST_F(SendTest, APostIsRepeatedOnlyWhenItWasNotCarriedOut) {
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  SendOptions post;
  post.idempotent = false;
  // 503 and 429 say the service did not do it.
  Script({Now(503), Now(429), {201, "made", {}, false}});
  auto res = Send(Req("POST"), post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(Seen().size(), 3u);
  // A 500 or a cut reply may hide work done: without a way to look, it stands.
  Script({Now(500, "oops"), {201, "made", {}, false}});
  res = Send(Req("POST"), post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  Script({{201, "made-and-cut", {}, true}});
  res = Send(Req("POST"), post);
  EXPECT_FALSE(res);
  EXPECT_EQ(Seen().size(), 5u);
  // With a look: done means its answer stands in; not done means one more try.
  int looks = 0;
  post.tookEffect = [&]() -> Result<std::optional<Response>> {
    ++looks;
    if (looks == 1) return std::optional<Response>{};
    Response found;
    found.status = 200;
    found.body = "found";
    return std::optional<Response>(found);
  };
  Script({Now(500), {201, "made-and-cut", {}, true}});
  res = Send(Req("POST"), post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "found");
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(Seen().size(), 7u);
}

TEST_F(SendTest, A401RenewsTheTokenOnce) {
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  int renewals = 0;
  SendOptions opts;
  opts.reauthorize = [&](const std::string& old) -> std::optional<std::string> {
    ++renewals;
    EXPECT_EQ(old, "Bearer old");
    return "Bearer new";
  };
  Script({{401, "expired", {}, false}, {200, "fine", {}, false}});
  auto res = Send(Req("GET"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET Bearer old", "GET Bearer new"}));
  // A second 401 stands.
  Script({{401, "expired", {}, false}, {401, "still", {}, false}});
  res = Send(Req("GET"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "still");
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(err.str(), "");  // a renewal is no retry
}

TEST_F(SendTest, ASinkNeverSeesARepliedThatIsTriedAgain) {
  Script({Now(503, "busy"), {200, "the body", {}, false}});
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  std::vector<int> heads;
  std::string body;
  BodySink sink;
  sink.onStart = [&](const Response& head) {
    heads.push_back(head.status);
    return true;
  };
  sink.onData = [&](const char* d, std::size_t n) {
    body.append(d, n);
    return true;
  };
  auto res = Send(Req("GET"), sink);
  ASSERT_TRUE(res);
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(body, "the body");
}

TEST_F(SendTest, ASinkSeesA401ThatNoNewTokenCanMend) {
  Script({{401, "expired", {}, false}, {401, "expired", {}, false}});
  SendOptions opts;
  opts.reauthorize = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::vector<int> heads;
  BodySink sink;
  sink.onStart = [&](const Response& head) {
    heads.push_back(head.status);
    return true;
  };
  sink.onData = [](const char*, std::size_t) { return true; };
  auto res = Send(Req("GET"), sink, opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(heads, std::vector<int>{401});
}

// A loopback port that was free a moment ago: bound, then closed.
int FreePort() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  std::thread t([&] { probe.listen_after_bind(); });
  while (!probe.is_running()) std::this_thread::sleep_for(1ms);
  probe.stop();
  t.join();
  return port;
}

TEST(Send, NoConnectionIsTriedAgainEvenForAPost) {
  // A port nobody listens on: the connection is refused at once.
  const int port = FreePort();
  SetRetries(1);
  std::ostringstream err;
  console::Capture capture(nullptr, &err);
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  r.timeout = 5s;
  SendOptions post;
  post.idempotent = false;
  FailureKind kind = FailureKind::None;
  post.failure = &kind;
  auto res = Send(r, post);
  SetRetries(0);
  EXPECT_FALSE(res);
  EXPECT_EQ(kind, FailureKind::NoConnection);
  EXPECT_NE(err.str().find("(attempt 2 of 2): POST http://127.0.0.1:"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace hv::net
