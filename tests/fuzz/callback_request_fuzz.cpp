// Raw bytes on the login callback listener: the request line, headers and the
// query of the redirect. The listener runs once for the whole session on a
// loopback port; each input is one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "auth/login_internal.h"
#include "fuzz_check.h"
#include "net/loopback_server.h"

namespace {

hv::net::LoopbackServer* server = nullptr;

hv::auth::LoginHandOver* FreshHandOver() {
  static thread_local std::unique_ptr<hv::auth::LoginHandOver> h;
  h = std::make_unique<hv::auth::LoginHandOver>();
  return h.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new hv::net::LoopbackServer();
  auto ok = server->Start(0, "/callback", [](const hv::net::LoopbackRequest& r) {
    auto* h = FreshHandOver();
    auto reply = hv::auth::HandleCallback(r, "expected-state", *h);
    auto got = h->Wait();  // the handler always hands over exactly one outcome
    if (got) HV_FUZZ_CHECK(r.Param("state") == "expected-state" && !got->empty());
    return reply;
  });
  HV_FUZZ_CHECK(ok.has_value());
  return 0;
}

// A connection to the listener. On a busy machine its short accept queue can
// be full for a moment, so a connect that times out is tried again: that is the
// harness waiting, not a finding.
static int Connect() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    HV_FUZZ_CHECK(fd >= 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    ::usleep(20000);
  }
  return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const int fd = Connect();
  HV_FUZZ_CHECK(fd >= 0);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
