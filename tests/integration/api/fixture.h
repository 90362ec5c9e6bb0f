/*
 * Starts a private hvemu for each test, seeds its root with Home/Docs/a.txt (5 bytes),
 * Photos/xmas.jpg (1536 bytes) and the empty folder Photos/Trips, mints a bearer token and makes a
 * scratch folder named after the emulator's port. Subclasses change the emulator's start arguments
 * by overriding Options, which SetUp calls before anything else. The journal is cleared at the end
 * of SetUp, so a test sees only its own requests. The free helpers turn journal entries into
 * header lookups, sorted header names and "METHOD path?query" lines that tests compare against.
 */
#pragma once
// A private hvemu with a small account, and helpers to read its journal.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "emu.h"
#include "net/http.h"

namespace hv::apitest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::ReadAll;
using test::WriteAll;

// Same seed and length always give the same string, so test data can be rebuilt for comparison;
// every byte value, NUL included, can occur.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Lower-case hex, two characters per digest byte: SHA-256 gives 32 bytes, so 64 characters.
inline std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Header value from a journal entry, name compared without case ("" if absent).
inline std::string HeaderOf(const Json& entry, const std::string& name) {
  // Both names are lower-cased before comparing, so "accept" matches a stored "Accept"; the first
  // match wins.
  for (const auto& [k, v] : entry.at("headers").items()) {
    std::string a = k, b = name;
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == b) return v.get<std::string>();
  }
  return "";
}

// Header names of a journal entry, lower case, sorted.
inline std::vector<std::string> HeaderNames(const Json& entry) {
  std::vector<std::string> names;
  for (const auto& [k, v] : entry.at("headers").items()) {
    std::string a = k;
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(a);
  }
  // Sorting makes the comparison independent of the order the journal keeps headers in.
  std::sort(names.begin(), names.end());
  return names;
}

// "METHOD path?query" of every journal entry, for sequence checks.
inline std::vector<std::string> Requests(const Json& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) {
    std::string q = e.at("query").get<std::string>();
    // The "?" is added only for a non-empty query, so "GET /x" and "GET /x?" stay distinct.
    out.push_back(e.at("method").get<std::string>() + " " + e.at("path").get<std::string>() +
                  (q.empty() ? "" : "?" + q));
  }
  return out;
}

// Tests that use EmuTest directly get the default options; CommandsTest overrides Options to set a
// quota.
class EmuTest : public ::testing::Test {
 protected:
  virtual test::EmuOptions Options() { return {}; }
  void SetUp() override {
    // Options() is virtual, so a subclass's arguments are already in place when the emulator
    // starts here.
    emu = std::make_unique<test::Emu>(Options());
    fs::create_directories(emu->Root() / "Home" / "Docs");
    fs::create_directories(emu->Root() / "Photos" / "Trips");
    WriteAll(emu->Root() / "Home" / "Docs" / "a.txt", "hello");
    WriteAll(emu->Root() / "Photos" / "xmas.jpg", std::string(1536, 'j'));
    token = emu->MintToken();
    api = emu->ApiBase();
    // Keyed by port so emulators running at the same time do not share a folder; leftovers from an
    // earlier run are removed first.
    local = fs::temp_directory_path() / ("hv_api_it_" + std::to_string(emu->Port()));
    fs::remove_all(local);
    fs::create_directories(local);
    emu->ClearJournal();
  }
  void TearDown() override {
    net::CloseIdleConnections();  // hvemu would wait out the keep-alive period
    // The emulator is stopped before the scratch folder is deleted.
    emu.reset();
    fs::remove_all(local);
  }
  Json Journal() { return emu->Journal(); }
  // Path part of the API base; tests prepend it to build the request paths they expect in the
  // journal.
  std::string Prefix() const { return "/api/v4.3"; }

  std::unique_ptr<test::Emu> emu;
  std::string token;
  std::string api;
  fs::path local;
};

}  // namespace hv::apitest
