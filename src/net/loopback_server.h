#pragma once
// A small HTTP listener on the loopback interfaces only (127.0.0.1, and ::1
// where the system has it), serving one path. Used for the browser login's
// redirect; nothing on the network can reach it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hv::net {

struct LoopbackRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  // First value of a query parameter, or "" when absent.
  std::string Param(const std::string& name) const;
};

struct LoopbackReply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;
  using FailureHandler = std::function<void(const Error&)>;

  LoopbackServer();
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds the port on the loopback interfaces and serves `path` with the
  // handler on background threads; any other path gets 404. Fails at once when
  // the port cannot be bound. onFailure is called if a listener stops by
  // itself later (not after Stop()). Port 0 picks a free port.
  Status Start(int port, std::string path, Handler handler, FailureHandler onFailure = {});
  int Port() const;

  // Graceful: stops accepting, lets requests in progress finish, joins threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::net
