#pragma once
// Which proxy a request goes through. The rules are ours rather than libcurl's
// (which reads only the lower-case http_proxy, and knows nothing of the
// Windows settings), so that every request takes the same road on every system.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hv::net {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
using SystemProxyLookup = std::function<std::optional<platform::SystemProxy>(const std::string& url)>;

// The proxy URL for a request to url, empty for a direct connection.
// - https URLs take https_proxy / HTTPS_PROXY, http URLs http_proxy /
//   HTTP_PROXY; either falls back to all_proxy / ALL_PROXY. Of two spellings
//   the lower-case one wins; an empty value counts as unset.
// - A host named by no_proxy / NO_PROXY (same rule) goes direct.
// - Only when no proxy variable is set at all does the system's setting
//   apply (Windows), with its own bypass list.
std::string ChooseProxy(const std::string& url, const EnvLookup& env, const SystemProxyLookup& system);

// The host of an http(s) URL, lower case, without brackets, user or port.
std::string UrlHost(std::string_view url);

// A NO_PROXY list: comma- or blank-separated; "*" matches every host; a name
// matches itself and every name below it (a leading dot is optional); an IP
// address matches itself, an address/bits entry its network; a :port is ignored.
bool NoProxyMatches(std::string_view list, std::string_view host);

// A Windows bypass list: ';'-separated; "<local>" matches names without a dot;
// other entries match the host as patterns where '*' stands for any text.
bool BypassMatches(std::string_view list, std::string_view host);

// The proxy for scheme in a Windows proxy list ("host:port", or
// "http=host:port;https=host:port", possibly with several entries), as a URL
// for libcurl; empty when the list names none for the scheme.
std::string ProxyFromList(std::string_view list, std::string_view scheme);

// The proxy URL as messages may show it: scheme, host and port, never the
// user name or password.
std::string ProxyDisplay(std::string_view proxy);

// The cause when the proxy turned a request away with status (407, or 401
// as some proxies answer a wrong password on a tunnel): whether credentials
// were refused or are missing, and which proxy, without them.
std::string ProxyRefusal(std::string_view proxy, long status);

}  // namespace hv::net
