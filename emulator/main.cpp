// hvemu: a local Halvora service (identity server and storage API) backed by a folder.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <thread>

#include "server.h"

namespace hvemu {

// An empty body clears any body set earlier and sets no content type. Revocation's empty 200
// relies on this.
void Reply(httplib::Response& res, int status, const std::string& body, const std::string& type) {
  res.status = status;
  if (body.empty()) {
    res.body.clear();
  } else {
    res.set_content(body, type.c_str());
  }
}

void ReplyJson(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  // A compact dump. Invalid UTF-8 is replaced instead of raising an exception.
  Reply(res, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void ReplyFail(httplib::Response& res, const Fail& f) { Reply(res, f.status, f.message + "\n"); }

// store and tokens read opts, so opts must be initialized first. The token file lives in the
// store's state folder.
Context::Context(Options o)
    : opts(std::move(o)), store(opts.root), tokens(store.StateDir() / "tokens.json", opts.tokenTtl) {}

}  // namespace hvemu

using namespace hvemu;

namespace {

const char* kUsage =
    "usage: hvemu --root DIR [--port N] [--token-ttl SECONDS] [--quota BYTES] [--deny]\n"
    "             [--no-basic-auth] [--client-id ID] [--client-secret SECRET]\n"
    "             [--redirect-uri URI]... [--tls-cert FILE --tls-key FILE] [--verbose]\n"
    "Serves the identity endpoints and the storage API for the folder DIR on 127.0.0.1.\n"
    "Port 0 picks a free port. The first line of output is the origin.\n";

// Bad usage exits with status 2, while --help exits with 0.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::cerr << "hvemu: " << error << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

// The whole string must be numeric, so "10k" fails because used is less than size. Values below
// min, and values too large for stoll, also end in Usage. "--token-ttl 0" fails because its min is
// 1.
int64_t ParseNumber(const std::string& flag, const std::string& v, int64_t min) {
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size() || n < min) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    Usage(flag + " needs a number of at least " + std::to_string(min));
  }
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  bool redirectGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop skips it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--root") o.root = value();
    else if (a == "--port") o.port = static_cast<int>(ParseNumber(a, value(), 0));
    else if (a == "--token-ttl") o.tokenTtl = static_cast<int>(ParseNumber(a, value(), 1));
    else if (a == "--quota") o.quota = ParseNumber(a, value(), 0);
    else if (a == "--deny") o.deny = true;
    else if (a == "--no-basic-auth") o.noBasicAuth = true;
    else if (a == "--client-id") o.clientId = value();
    else if (a == "--client-secret") o.clientSecret = value();
    else if (a == "--redirect-uri") {
      // The first --redirect-uri replaces the default list, and later ones append to it.
      if (!redirectGiven) o.redirectUris.clear();
      redirectGiven = true;
      o.redirectUris.push_back(value());
    } else if (a == "--tls-cert") o.tlsCert = value();
    else if (a == "--tls-key") o.tlsKey = value();
    else if (a == "--verbose") o.verbose = true;
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else Usage("unknown option " + a);
  }
  if (o.root.empty()) Usage("--root is required");
  if (o.port > 65535) Usage("--port must be below 65536");
  // The two must be given both or neither.
  if (o.tlsCert.empty() != o.tlsKey.empty()) Usage("--tls-cert and --tls-key go together");
  std::error_code ec;
  if (!std::filesystem::is_directory(o.root, ec)) Usage("--root must be an existing folder");
  return o;
}

// Applies the reply-side faults that the route handlers do not handle themselves.
void ShapeReply(httplib::Response& res) {
  // Runs after each handler. Extra headers are set first. Then statusAfter replaces the status and
  // body of a buffered reply. Then a cut or an omitted length turns the buffered body into a
  // streamed one. Replies that already stream only get the headers.
  auto& fault = Current().fault;
  if (fault)
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  if (fault && fault->statusAfter != 0 && !res.content_provider_) {
    res.status = fault->statusAfter;
    res.headers.erase("Content-Length");  // the work's own reply may have declared one
    res.set_content(fault->body, fault->contentType);
  }
  if (!fault || res.content_provider_ || res.body.empty()) return;
  if (fault->cutResponseAfter < 0 && !fault->omitContentLength) return;
  // The body moves into a shared_ptr so the provider lambdas own it after this returns.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  // With cutResponseAfter 10, a 100-byte body sends 10 bytes. A negative value means the whole
  // body.
  size_t limit = fault->cutResponseAfter < 0 ? body->size() : static_cast<size_t>(fault->cutResponseAfter);
  // With no length, the client can only see the end of the body when the connection closes, so
  // keep-alive headers become Connection: close.
  if (fault->omitContentLength) {
    res.headers.erase("Content-Length");
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
    res.content_length_ = 0;
    res.is_chunked_content_provider_ = false;
    res.content_provider_ = [body, limit](size_t offset, size_t, httplib::DataSink& sink) {
      size_t end = std::min(body->size(), limit);
      if (offset < end) return sink.write(body->data() + offset, end - offset);
      // Either cut short or complete: closing the connection ends the body.
      return false;
    };
  } else {
    // The declared length stays at the full size while writing stops at the limit. With offset 0,
    // length 100 and limit 10, the provider writes 10 bytes and returns false.
    res.content_length_ = body->size();
    res.content_provider_ = [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
      size_t end = std::min(offset + length, limit);
      if (offset < end && !sink.write(body->data() + offset, end - offset)) return false;
      return end >= offset + length;
    };
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = ParseArgs(argc, argv);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so these signals reach only the sigwait in the stopper
  // thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits this; one waits below
  // Writing to a closed socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Context> ctx;
  try {
    // Construction can throw for an unusable root folder, which gives exit status 1.
    ctx = std::make_unique<Context>(opts);
  } catch (const std::exception& e) {
    std::cerr << "hvemu: cannot use " << opts.root << ": " << e.what() << "\n";
    return 1;
  }

  std::unique_ptr<httplib::Server> svr;
  if (!opts.tlsCert.empty())
    svr = std::make_unique<httplib::SSLServer>(opts.tlsCert.c_str(), opts.tlsKey.c_str());
  else
    svr = std::make_unique<httplib::Server>();
  if (!svr->is_valid()) {
    std::cerr << "hvemu: cannot set up the server (certificate or key unusable?)\n";
    return 1;
  }
  // 32 worker threads. Each delayed or never-answered request holds one of them.
  svr->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // 64 MiB, which is 67,108,864 bytes.
  svr->set_payload_max_length(64ull << 20);
  svr->set_tcp_nodelay(true);
  // Generous, so a client that pauses between buffers is not cut off; idle keep-alive stays short.
  svr->set_read_timeout(30);
  svr->set_write_timeout(30);
  // A stop waits for idle kept-alive connections to time out; keep that wait short
  // so tests that stop the server while their client still holds a connection
  // are not held up.
  svr->set_keep_alive_timeout(1);

  // Used only for side effects: journaling, delays and hangs. It returns Unhandled, so normal
  // routing still runs.
  svr->set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response&) {
    // Ranges are answered by the download route itself, nowhere else.
    const_cast<httplib::Request&>(req).ranges.clear();
    ctx->admin.OnRequest(req);
    auto& fault = Current().fault;
    if (fault && fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault && fault->neverAnswer) {
      // Accepted, never answered; bounded so a forgotten fault cannot hold the server forever.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      // Stopping() lets a signal end the wait within about 50 ms.
      while (!Stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr->set_post_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    ctx->admin.OnResponse(req, res);
    ShapeReply(res);
    // A request refused before routing must not inherit this one's fault or journal entry.
    Current() = RequestState{};
  });
  svr->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Fills in a plain-text body only for the listed statuses, and only when no body or provider
    // is set.
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) res.set_content("not found\n", "text/plain");
    else if (res.status == 400) res.set_content("bad request\n", "text/plain");
    else if (res.status == 413) res.set_content("request too large\n", "text/plain");
    else if (res.status == 405) res.set_content("method not allowed\n", "text/plain");
    else return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  }));
  if (opts.verbose) {
    svr->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << req.method << " " << req.target << " " << res.status << "\n";
    });
  }

  SetUpIdentity(*svr, *ctx);
  SetUpApi(*svr, *ctx);
  SetUpAdmin(*svr, *ctx);

  int port = opts.port;
  if (port == 0) {
    // Port 0 binds any free port, and the port that was bound is used for the origin.
    port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::cerr << "hvemu: cannot bind a port on 127.0.0.1\n";
      return 1;
    }
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    std::cerr << "hvemu: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  ctx->origin = std::string(opts.tlsCert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  // Printed first, so a launcher can read the port from the first line of output.
  std::cout << ctx->origin << std::endl;

  // Waits for SIGINT or SIGTERM, marks the server as stopping, and stops it, which makes
  // listen_after_bind return.
  std::thread stopper([&svr, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    SetStopping();
    svr->stop();
  });
  svr->listen_after_bind();
  // Stopped by a signal, or the listener failed: wake the waiting thread either way.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // Joined before main returns, so the thread never outlives svr.
  stopper.join();
  return 0;
}
