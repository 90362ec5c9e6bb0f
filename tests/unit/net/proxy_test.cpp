// Which proxy a request takes: the variables, their spellings, the exceptions
// and the Windows setting, as pure rules.
#include <gtest/gtest.h>

#include <map>

#include "net/proxy.h"

namespace hv::net {
namespace {

using Vars = std::map<std::string, std::string>;

std::string Choose(const std::string& url, const Vars& vars,
                   std::optional<platform::SystemProxy> system = std::nullopt) {
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  SystemProxyLookup sys = [&](const std::string&) { return system; };
  return ChooseProxy(url, env, sys);
}

TEST(ChooseProxy, VariablesBySchemeAndSpelling) {
  struct Case {
    const char* what;
    std::string url;
    Vars vars;
    std::string want;
  };
  const std::string https = "https://api.example.com/v4.3/files";
  const std::string http = "http://127.0.0.1:8000/api";
  const Case cases[] = {
      {"nothing set", https, {}, ""},
      {"upper-case HTTPS_PROXY", https, {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1"},
      {"lower-case https_proxy", https, {{"https_proxy", "http://p:2"}}, "http://p:2"},
      {"lower case wins", https, {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}}, "http://low:1"},
      // libcurl alone ignores HTTP_PROXY; the program takes it.
      {"upper-case HTTP_PROXY for http", http, {{"HTTP_PROXY", "http://p:3"}}, "http://p:3"},
      {"http_proxy wins over HTTP_PROXY", http, {{"http_proxy", "http://low:3"}, {"HTTP_PROXY", "http://up:3"}},
       "http://low:3"},
      {"http proxy is not for https", https, {{"HTTP_PROXY", "http://p:3"}}, ""},
      {"ALL_PROXY for both", https, {{"ALL_PROXY", "http://all:1"}}, "http://all:1"},
      {"all_proxy wins over ALL_PROXY", http, {{"all_proxy", "http://low:4"}, {"ALL_PROXY", "http://up:4"}},
       "http://low:4"},
      {"scheme variable before ALL_PROXY", https, {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "http://s:1"},
      {"empty counts as unset", https, {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:5"}}, "http://up:5"},
      {"credentials pass to libcurl", https, {{"HTTPS_PROXY", "http://u:p%40ss@p:6"}}, "http://u:p%40ss@p:6"},
      {"NO_PROXY match goes direct", http, {{"HTTP_PROXY", "http://p:7"}, {"NO_PROXY", "127.0.0.1"}}, ""},
      {"no_proxy wins over NO_PROXY", http,
       {{"HTTP_PROXY", "http://p:7"}, {"no_proxy", "other.test"}, {"NO_PROXY", "127.0.0.1"}}, "http://p:7"},
      {"NO_PROXY without match", https, {{"HTTPS_PROXY", "http://p:8"}, {"NO_PROXY", "example.org"}}, "http://p:8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose(c.url, c.vars), c.want) << c.what;
}

TEST(ChooseProxy, SystemSettingOnlyWithoutVariables) {
  const platform::SystemProxy fixed{"http=web:80;https=secure:443", "*.corp.test;<local>"};
  EXPECT_EQ(Choose("https://api.example.com/x", {}, fixed), "http://secure:443");
  EXPECT_EQ(Choose("http://api.example.com/x", {}, fixed), "http://web:80");
  // Its bypass list, and NO_PROXY on top of it.
  EXPECT_EQ(Choose("https://files.corp.test/x", {}, fixed), "");
  EXPECT_EQ(Choose("https://intranet/x", {}, fixed), "");
  EXPECT_EQ(Choose("https://api.example.com/x", {{"NO_PROXY", "example.com"}}, fixed), "");
  // Any proxy variable, even for the other scheme, leaves the system out.
  EXPECT_EQ(Choose("https://api.example.com/x", {{"HTTP_PROXY", "http://p:1"}}, fixed), "");
  // A PAC answer of DIRECT, and no setting at all.
  EXPECT_EQ(Choose("https://api.example.com/x", {}, platform::SystemProxy{}), "");
  EXPECT_EQ(Choose("https://api.example.com/x", {}, std::nullopt), "");
}

TEST(NoProxy, ListEntries) {
  struct Case {
    std::string list, host;
    bool match;
  };
  const Case cases[] = {
      {"*", "anything.test", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.test", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"a.test, example.com ,b.test", "example.com", true},
      {"a.test b.test", "b.test", true},
      {"example.com:8080", "example.com", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"127.0.0.1:9000", "127.0.0.1", true},
      {"127.0.0.0/8", "127.4.5.6", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "localhost", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.list, c.host), c.match) << c.list << " / " << c.host;
}

TEST(WindowsSetting, ProxyListAndBypass) {
  EXPECT_EQ(ProxyFromList("proxy.corp:8080", "https"), "http://proxy.corp:8080");
  EXPECT_EQ(ProxyFromList("http=a:1;https=b:2", "https"), "http://b:2");
  EXPECT_EQ(ProxyFromList("http=a:1;https=b:2", "http"), "http://a:1");
  EXPECT_EQ(ProxyFromList("ftp=f:21", "https"), "");
  EXPECT_EQ(ProxyFromList("socks=s:1080", "https"), "socks4://s:1080");
  EXPECT_EQ(ProxyFromList("first:1;second:2", "http"), "http://first:1");
  EXPECT_EQ(ProxyFromList("https://tls.corp:443", "https"), "https://tls.corp:443");

  EXPECT_TRUE(BypassMatches("<local>", "intranet"));
  EXPECT_FALSE(BypassMatches("<local>", "intranet.corp"));
  EXPECT_TRUE(BypassMatches("*.corp.test", "a.b.corp.test"));
  EXPECT_FALSE(BypassMatches("*.corp.test", "corp.test.evil"));
  EXPECT_TRUE(BypassMatches("10.*;127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(BypassMatches("http://Host.Test", "host.test"));
  EXPECT_FALSE(BypassMatches("", "host.test"));
}

TEST(ProxyText, NeverShowsCredentials) {
  EXPECT_EQ(ProxyDisplay("http://user:secret@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(ProxyDisplay("user:p@ss@proxy.corp:3128/"), "http://proxy.corp:3128");
  EXPECT_EQ(ProxyDisplay("socks5://[::1]:1080"), "socks5://[::1]:1080");
  EXPECT_EQ(ProxyRefusal("http://user:secret@proxy.corp:3128", 407),
            "proxy refused the credentials (http://proxy.corp:3128 answered 407)");
  EXPECT_EQ(ProxyRefusal("proxy.corp:3128", 407), "proxy requires credentials (http://proxy.corp:3128 answered 407)");
  EXPECT_EQ(UrlHost("https://u:p@[::1]:8443/x?y"), "::1");
  EXPECT_EQ(UrlHost("http://API.Example.com:80/path"), "api.example.com");
}

}  // namespace
}  // namespace hv::net
