// The storage client's requests go out through here.
#include "api/internal.h"
#include "net/retry.h"

namespace hv::api::detail {
namespace {

// Each bearer Authorization header gets its token replaced by net::CurrentBearer's result. SendHow
// is then mapped onto SendOptions: a request marked as changing something is not idempotent, and
// every request carries the bearer reauthorizer.
net::SendOptions Prepare(net::Request& request, const SendHow& how) {
  constexpr std::string_view kBearer = "Bearer ";
  for (auto& h : request.headers) {
    // FindHeader is given a one-element list, so each header is tested by name on its own.
    if (net::FindHeader({h}, "Authorization") && h.value.starts_with(kBearer))
      h.value = std::string(kBearer) + net::CurrentBearer(h.value.substr(kBearer.size()), how.longTransfer);
  }
  net::SendOptions options;
  options.idempotent = !how.changes;
  options.tookEffect = how.tookEffect;
  options.reauthorize = net::BearerReauthorizer();
  options.tries = how.tries;
  options.failure = how.failure;
  return options;
}

}  // namespace

// Prepare must run before the request is moved into Send, because it rewrites the headers in
// place.
Result<net::Response> Exchange(net::Request request, const SendHow& how) {
  const auto options = Prepare(request, how);
  return net::Send(std::move(request), options);
}

Result<net::Response> Exchange(net::Request request, const net::BodySink& sink, const SendHow& how) {
  const auto options = Prepare(request, how);
  return net::Send(std::move(request), sink, options);
}

}  // namespace hv::api::detail
