// A thin loopback client for hvemu's tests: bearer token, JSON helpers, SHA-256.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "emu.h"

namespace hvemu_test {

using nlohmann::json;
// Every route in these tests is built on this prefix, so the API version is written in one place.
inline const std::string kApi = "/api/v4.3";

// Prints each digest byte as two nibbles. Each nibble is an int from 0 to 15, so std::hex gives
// one digit for it and keeps leading zeros, for 64 lowercase hex characters in all.
inline std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::ostringstream out;
  for (unsigned char c : md) out << std::hex << (c >> 4) << (c & 15);
  return out.str();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  // Parent folders are created first, so a test can place a file at any depth under the emulator
  // root in one call.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Deterministic bytes that differ at every position, so misplaced chunks show.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Because 7919 is odd, i * 7919 alone would repeat every 256 bytes. The i / 251 term shifts
  // this, so bytes 256 apart differ by 1 or 2 and a chunk written at a wrong multiple of 256 is
  // caught. Example: byte 0 is 0, byte 1 is 7919 & 0xff = 239, and byte 256 is 0 + 1 = 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

// Wraps one httplib connection to the emulator's loopback port and adds the bearer token to each
// request it sends.
class Client {
 public:
  // The token is minted before connecting, so the very first request is already authorized.
  explicit Client(hv::test::Emu& emu) : emu_(emu), token_(emu.MintToken()) { Reconnect(); }
  void Reconnect() {
    // The port is read from the emulator each time and the old connection is replaced, so tests
    // can go on after a restart or after a reply that broke the connection.
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", emu_.Port());
    cli_->set_read_timeout(10);
    cli_->set_url_encode(false);  // send queries exactly as written, like the real client
  }
  const std::string& Token() const { return token_; }
  void SetToken(std::string t) { token_ = std::move(t); }
  httplib::Client& Raw() { return *cli_; }
  // Takes the extra headers by value and adds Authorization to that copy; since Headers is a
  // multimap, an Authorization passed by the caller would be sent as well.
  httplib::Headers Auth(httplib::Headers extra = {}) const {
    extra.emplace("Authorization", "Bearer " + token_);
    return extra;
  }

  httplib::Result Get(const std::string& path, httplib::Headers extra = {}) { return cli_->Get(path, Auth(extra)); }
  httplib::Result Delete(const std::string& path) { return cli_->Delete(path, Auth()); }
  httplib::Result Post(const std::string& path, const json& body) {
    return cli_->Post(path, Auth(), body.dump(), "application/json");
  }
  httplib::Result PostText(const std::string& path, const std::string& body) {
    // Sends the text unaltered under a JSON content type, so tests can post malformed or
    // non-object JSON.
    return cli_->Post(path, Auth(), body, "application/json");
  }
  httplib::Result Put(const std::string& path, const std::string& body, httplib::Headers extra) {
    return cli_->Put(path, Auth(extra), body, "application/octet-stream");
  }

  // GET expecting `status`; returns the parsed body (null when empty).
  json GetJson(const std::string& path, int status = 200) {
    auto res = Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    // A body is parsed only for a non-empty reply below 300. Error and empty replies come back as
    // JSON null, and an unparsable 2xx body makes json::parse throw.
    return res->body.empty() || res->status >= 300 ? json(nullptr) : json::parse(res->body);
  }

  // "%2F" is an already encoded slash, because URL encoding is switched off in Reconnect.
  std::string RootId() { return GetJson(kApi + "/files?path=%2F")["id"]; }
  std::string IdOf(const std::string& path) {
    return GetJson(kApi + "/files?path=" + httplib::detail::encode_query_param(path))["id"];
  }
  json ListNames(const std::string& folderId) {
    json names = json::array();
    // A single page of up to 1000 entries sorted by name, so the returned order is stable.
    json listing = GetJson(kApi + "/files/" + folderId + "/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc");
    for (auto& f : listing["files"]) names.push_back(f["name"]);
    return names;
  }

 private:
  hv::test::Emu& emu_;
  std::string token_;
  std::unique_ptr<httplib::Client> cli_;
};

}  // namespace hvemu_test
