#pragma once
// A private hvemu with a small account, a scratch home holding a session for
// it, and one command line run in process with scripted standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "cli/app.h"
#include "emu.h"
#include "net/http.h"
#include "platform/platform.h"
#include "ops/prompts.h"
#include "util/console.h"
#include "util/errors.h"

namespace hv::opstest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::ReadAll;
using test::WriteAll;

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline void SetTime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu = std::make_unique<test::Emu>();
    token = emu->MintToken();
    api = emu->ApiBase();
    scratch = fs::temp_directory_path() / ("hv_ops_it_" + std::to_string(emu->Port()));
    fs::remove_all(scratch);
    local = scratch / "local";
    fs::create_directories(local);
    fs::create_directories(scratch / "home");
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (scratch / "home").c_str(), 1);
    // The program as it was before retries and parallel files: one file at a
    // time and no request tried twice, as these tests expect. Tests of either
    // feature ask for it by flag.
    for (const char* name : {"HALVORA_TRANSFERS", "HALVORA_RETRIES"}) {
      const char* value = std::getenv(name);
      savedEnv.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HALVORA_TRANSFERS", "1", 1);
    setenv("HALVORA_RETRIES", "0", 1);
    auth::StoredSession s;
    s.ApiURL = api;
    s.Token.AccessToken = token;
    s.Token.TokenType = "Bearer";
    s.Token.Expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(auth::SaveSession(s));
  }
  void TearDown() override {
    net::CloseIdleConnections();
    emu.reset();
    setenv("HOME", oldHome.c_str(), 1);
    for (const auto& [name, value] : savedEnv) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    savedEnv.clear();
    fs::remove_all(scratch);
  }

  // One command line with --no-log; the journal is cleared first.
  Ran Run(std::vector<std::string> args, const std::string& input = "") {
    emu->ClearJournal();
    util::ResetFailed();
    ops::ClearConflictDecisions();
    args.push_back("--no-log");
    std::istringstream in(input);
    std::ostringstream out, err;
    int status;
    {
      console::Capture cap(&out, &err, &in);
      status = cli::Run(args);
    }
    return {status, out.str(), err.str()};
  }

  // Requests of the journal as "METHOD path", without the API prefix.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& e : emu->Journal()) {
      std::string path = e.at("path").get<std::string>();
      if (path.starts_with("/api/v4.3")) path.erase(0, 9);
      out.push_back(e.at("method").get<std::string>() + " " + path);
    }
    return out;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& r : Requests()) n += r.starts_with(prefix);
    return n;
  }
  int Listings() {
    int n = 0;
    for (const auto& r : Requests()) n += r.ends_with("/contents");
    return n;
  }

  std::unique_ptr<test::Emu> emu;
  std::string token, api, oldHome;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
  fs::path scratch, local;
};

}  // namespace hv::opstest
