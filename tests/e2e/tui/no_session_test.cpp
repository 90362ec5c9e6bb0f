// `hvcli tui` without a usable session: the browser login is refused, the
// command reports it and ends with status 1 without touching the terminal.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "emu.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

TEST(TuiCommand, NoSessionReportsAndEndsWithStatusOne) {
  Emu emu({.extraArgs = {"--deny"}});
  fs::path home = fs::temp_directory_path() / ("hvtui-nosession-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::string cmd = "HOME='" + home.string() + "' LOCALAPPDATA='" + home.string() + "' HALVORA_ID_SERVER_URL='" +
                    emu.Origin() + "' BROWSER='" + FollowBrowserScript().string() + "' '" + HvcliPath().string() +
                    "' tui </dev/null 2>&1; echo \"status=$?\"";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  fs::remove_all(home);
  EXPECT_NE(out.find("❌ No active session.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error running TUI"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << out;  // never entered the alternate screen
}

}  // namespace
}  // namespace hv::test
