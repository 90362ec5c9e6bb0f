#include "net/loopback_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace hv::net {
namespace {

// The library's default lets any other process that asks for it share the
// port (SO_REUSEPORT) and take a share of the redirects. Here the port is ours
// alone: a live listener elsewhere makes our bind fail.
void ExclusivePortOptions(socket_t sock) {
  int yes = 1;
#ifdef SO_EXCLUSIVEADDRUSE
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // Still allow rebinding while connections of the previous login linger in TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
}

// Runs a bound server's accept loop just long enough to stop it: the library
// releases a bound socket only that way.
void ReleaseBound(httplib::Server& server) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    server.listen_after_bind();
    done = true;
  });
  while (!done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  t.join();
}

}  // namespace

std::string LoopbackRequest::Param(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

struct LoopbackServer::Impl {
  struct Listener {
    std::string host;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<bool> stopping{false};
  int port = 0;
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}
LoopbackServer::~LoopbackServer() { Stop(); }

int LoopbackServer::Port() const { return impl_->port; }

Status LoopbackServer::Start(int port, std::string path, Handler handler, FailureHandler onFailure) {
  if (!impl_->listeners.empty()) return Fail("listener already started");

  // IPv6 loopback is optional on a system; probe it on a throw-away port so a
  // later failure on the real port can be told apart from "no IPv6".
  std::vector<std::string> hosts{"127.0.0.1"};
  {
    httplib::Server probe;
    probe.set_socket_options(ExclusivePortOptions);
    if (probe.bind_to_any_port("::1") > 0) {
      hosts.push_back("::1");
      ReleaseBound(probe);
    }
  }

  auto shared = std::make_shared<Handler>(std::move(handler));
  for (const auto& host : hosts) {
    auto l = std::make_unique<Impl::Listener>();
    l->host = host;
    auto& svr = l->server;
    // One request per connection: browsers keep connections open, which would
    // otherwise hold up a graceful stop.
    svr.set_keep_alive_max_count(1);
    svr.set_socket_options(ExclusivePortOptions);
    svr.Get(".*", [shared, path](const httplib::Request& req, httplib::Response& res) {
      if (req.path != path) {
        res.status = 404;
        return;
      }
      LoopbackRequest lr;
      lr.path = req.path;
      for (const auto& [k, v] : req.params) lr.query.emplace_back(k, v);
      LoopbackReply reply = (*shared)(lr);
      res.status = reply.status;
      res.set_content(reply.body, reply.contentType.c_str());
    });
    const int want = port == 0 && impl_->port != 0 ? impl_->port : port;
    bool bound;
    if (want == 0) {
      const int got = svr.bind_to_any_port(host);
      bound = got > 0;
      if (bound) impl_->port = got;
    } else {
      bound = svr.bind_to_port(host, want);
      if (bound) impl_->port = want;
    }
    if (!bound) {
      const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(want);
      Stop();  // also releases the listeners bound so far
      return Fail("listen tcp " + where + ": address already in use or not permitted");
    }
    // Serve at once: a bound socket is only released through a running listener.
    Impl::Listener* raw = l.get();
    impl_->listeners.push_back(std::move(l));
    raw->thread = std::thread([this, raw, onFailure] {
      const bool ok = raw->server.listen_after_bind();
      raw->done = true;
      if (!ok && !impl_->stopping && onFailure) {
        onFailure(Error("listener on " + raw->host + " stopped unexpectedly"));
      }
    });
  }
  return {};
}

void LoopbackServer::Stop() {
  impl_->stopping = true;
  for (auto& l : impl_->listeners) {
    if (l->thread.joinable()) {
      // The server ignores a stop until its accept loop runs; wait for that.
      while (!l->done && !l->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      l->server.stop();
      l->thread.join();
    }
  }
  impl_->listeners.clear();
}

}  // namespace hv::net
