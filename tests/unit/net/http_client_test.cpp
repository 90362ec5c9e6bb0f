// The HTTP client against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "net/http.h"

namespace hv::net {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remotePort;
};

// One server for the suite: the client keeps its connection open, and a server
// stopped after every test would wait out each keep-alive period.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server();
    auto record = [](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.body = req.body;
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "remote_addr" || name == "local_addr" || name == "local_port") continue;
        if (name == "remote_port") {
          s.remotePort = v;
          continue;
        }
        s.headers[name] = v;
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      res.set_content("ok", "text/plain");
    };
    server_->Get("/echo", record);
    server_->Post("/echo", record);
    server_->Put("/echo", record);
    server_->Delete("/echo", record);
    server_->Get("/ranged", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 5-9/10");
      res.set_content(std::string(300000, 'x'), "application/octet-stream");
    });
    server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 40; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(50ms);
        }
        sink.done();
        return true;
      });
    });
    server_->set_keep_alive_timeout(1);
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
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }
  static std::vector<std::string> HeaderNames(const Seen& s) {
    std::vector<std::string> names;
    for (const auto& [k, v] : s.headers) names.push_back(k);
    return names;
  }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  static inline std::mutex mu_;
  static inline std::vector<Seen> seen_;
};

TEST_F(HttpClientTest, SendsExactlyTheGivenHeaders) {
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    std::vector<std::string> expected;  // sorted lower-case names
  };
  const std::vector<Case> cases = {
      {"GET", {{"Authorization", "Bearer t"}, {"Accept", "application/json"}}, "",
       {"accept", "authorization", "host"}},
      {"GET", {{"Authorization", "Bearer t"}}, "", {"authorization", "host"}},
      {"POST", {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}, "{\"a\":1}",
       {"authorization", "content-length", "content-type", "host"}},
      // A big body must not bring in "Expect: 100-continue".
      {"POST", {{"Authorization", "Bearer t"}}, std::string(200000, 'b'),
       {"authorization", "content-length", "host"}},
      {"PUT", {{"Authorization", "Bearer t"}, {"Content-Length", "0"}, {"Content-Range", "bytes */5"}},
       "", {"authorization", "content-length", "content-range", "host"}},
      {"DELETE", {{"Authorization", "Bearer t"}}, "", {"authorization", "host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    Request r;
    r.method = c.method;
    r.url = Url("/echo");
    r.headers = c.headers;
    r.body = c.body;
    r.timeout = 5s;
    auto res = Perform(r);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    const Seen s = Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(HeaderNames(s), c.expected);
    EXPECT_EQ(s.body, c.body);
    if (c.method == "PUT") {
      EXPECT_EQ(s.headers.at("content-length"), "0");
    }
  }
}

TEST_F(HttpClientTest, StreamsTheBodyFromAFileSection) {
  const auto path = std::filesystem::temp_directory_path() / ("hv_net_section_" + std::to_string(port_));
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;

  Request r;
  r.method = "PUT";
  r.url = Url("/echo");
  r.bodyFile = FileSection{path, 1234, 200000};
  std::int64_t lastReported = 0;
  r.onUploadProgress = [&](std::int64_t sent) { lastReported = sent; };
  auto res = Perform(r);
  std::filesystem::remove(path);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const Seen s = Last();
  EXPECT_EQ(s.body, content.substr(1234, 200000));
  EXPECT_EQ(s.headers.at("content-length"), "200000");
  EXPECT_EQ(lastReported, 200000);
}

TEST_F(HttpClientTest, RefusesLineBreaksInHeaders) {
  for (const Header& bad : {Header{"Authorization", "Bearer t\r\nX-Evil: 1"}, Header{"X\nY", "v"},
                            Header{"Range", "bytes=0-\n"}}) {
    Request r;
    r.url = Url("/echo");
    r.headers = {bad};
    EXPECT_FALSE(Perform(r).has_value()) << bad.name;
  }
}

TEST_F(HttpClientTest, MissingBodyFileIsAnError) {
  Request r;
  r.method = "PUT";
  r.url = Url("/echo");
  r.bodyFile = FileSection{"/nonexistent/hv/file", 0, 10};
  EXPECT_FALSE(Perform(r).has_value());
}

TEST_F(HttpClientTest, SinkSeesTheHeadBeforeTheBody) {
  Request r;
  r.url = Url("/ranged");
  std::string got;
  int startStatus = 0;
  std::optional<std::string> contentRange;
  bool dataBeforeStart = false;
  BodySink sink;
  sink.onStart = [&](const Response& head) {
    startStatus = head.status;
    contentRange = head.Header("content-range");
    return true;
  };
  sink.onData = [&](const char* d, std::size_t n) {
    if (startStatus == 0) dataBeforeStart = true;
    got.append(d, n);
    return true;
  };
  auto res = Perform(r, sink);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(dataBeforeStart);
  EXPECT_EQ(startStatus, 206);
  EXPECT_EQ(contentRange, "bytes 5-9/10");
  EXPECT_EQ(res->status, 206);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got, std::string(300000, 'x'));
}

TEST_F(HttpClientTest, SinkRefusingTheHeadFailsTheCall) {
  Request r;
  r.url = Url("/ranged");
  BodySink sink;
  sink.onStart = [](const Response&) { return false; };
  sink.onData = [](const char*, std::size_t) { return true; };
  auto res = Perform(r, sink);
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(IsCancelled(res.error()));
}

TEST_F(HttpClientTest, StopTokenAbortsATransfer) {
  std::stop_source source;
  Request r;
  r.url = Url("/slow");
  r.stop = source.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = Perform(r);
  stopper.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(IsCancelled(res.error())) << res.error().message();
  EXPECT_TRUE(IsCancelled(Error::Wrap("chunk upload failed at offset 0", res.error())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  Request already;
  already.url = Url("/echo");
  already.stop = source.get_token();
  auto again = Perform(already);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsCancelled(again.error()));
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  Request r;
  r.url = Url("/slow");
  r.timeout = 300ms;
  auto res = Perform(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(IsCancelled(res.error()));
}

TEST_F(HttpClientTest, ConsecutiveCallsReuseTheConnection) {
  Request r;
  r.url = Url("/echo");
  ASSERT_TRUE(Perform(r).has_value());
  const std::string first = Last().remotePort;
  ASSERT_TRUE(Perform(r).has_value());
  EXPECT_EQ(Last().remotePort, first);
  // Closing the cache makes the next call connect afresh.
  CloseIdleConnections();
  ASSERT_TRUE(Perform(r).has_value());
  EXPECT_NE(Last().remotePort, first);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  int port = 0;
  {
    // Take a free port and give it back: nothing listens there afterwards.
    httplib::Server probe;
    port = probe.bind_to_any_port("127.0.0.1");
    std::thread t([&] { probe.listen_after_bind(); });
    while (!probe.is_running()) std::this_thread::sleep_for(1ms);
    probe.stop();
    t.join();
  }
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  r.timeout = 2s;
  auto res = Perform(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(res.error().message().empty());
}

TEST(QueryEncoding, EscapesLikeAForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"a b", "a+b"},
      {"/Home/My Docs", "%2FHome%2FMy+Docs"},
      {"name asc", "name+asc"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QueryEscape(in), out) << in;
  EXPECT_EQ(FormEncode({{"pageIndex", "0"}, {"path", "/a b"}, {"sortExpression", "name asc"}}),
            "pageIndex=0&path=%2Fa+b&sortExpression=name+asc");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(Headers, FindIgnoresCase) {
  Headers h = {{"Content-Range", "a"}, {"range", "b"}, {"Range", "c"}};
  EXPECT_EQ(FindHeader(h, "RANGE"), "b");
  EXPECT_EQ(FindHeader(h, "content-range"), "a");
  EXPECT_EQ(FindHeader(h, "Accept"), std::nullopt);
}

}  // namespace
}  // namespace hv::net
