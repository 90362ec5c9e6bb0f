// The launchers start a program of ours in place of the desktop opener and
// check what it received: the path or URL as one literal argument.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace hv::platform;

namespace {

// Each test gets a fresh temporary folder whose bin subfolder holds stub openers, put first on
// PATH, so launching never reaches a real desktop program; TearDown puts PATH and BROWSER back and
// deletes the folder.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *MakeTempDir("hv-launch-*");
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    record_ = dir_ / "args.txt";
    // Writes each argument on its own line, then renames into place so the
    // test never reads a half-written file.
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                               record_.string() + ".tmp'\nmv '" + record_.string() + ".tmp' '" +
                               record_.string() + "'\n";
    // The same recording script goes under each name, so whichever opener the launcher picks
    // (xdg-open, open or the program named by BROWSER) writes to the one record file.
    for (const char* name : {"xdg-open", "open", "fake-browser"}) {
      std::ofstream(bin_ / name) << script;
      // The execute bit is needed for the PATH lookup to run the stub; owner_all grants read,
      // write and execute to the owner only.
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    oldPath_ = GetEnv("PATH");
    oldBrowser_ = GetEnv("BROWSER");
    // The stub folder goes ahead of the old PATH so the stubs shadow real openers; if PATH was
    // unset, the fallback still lets the script find mv.
    SetEnv("PATH", bin_.string() + ":" + oldPath_.value_or("/usr/bin:/bin"), true);
    ::unsetenv("BROWSER");
  }
  void TearDown() override {
    SetEnv("PATH", oldPath_.value_or(""), true);
    if (oldBrowser_) SetEnv("BROWSER", *oldBrowser_, true);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Polls up to 200 times at 10 ms, about two seconds, because the launcher may return before the
  // stub runs; since the stub renames its output into place, an existing file is complete, and a
  // file that never appears yields an empty vector.
  std::vector<std::string> Received() {
    for (int i = 0; i < 200 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_, bin_, record_;
  std::optional<std::string> oldPath_, oldBrowser_;
};

}  // namespace

// If the path went through a shell, the command substitution in its name would create "pwned" in
// the folder or the current directory, and the name would split into several arguments.
TEST_F(LauncherTest, FileWithShellCharactersIsOneArgument) {
  const fs::path file = dir_ / "a & b; $(touch pwned) | c.txt";
  std::ofstream(file) << "x";
  ASSERT_TRUE(OpenWithDefaultApp(file));
  EXPECT_EQ(Received(), std::vector<std::string>{file.string()});
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LauncherTest, RelativeNameLikeAnOptionBecomesAbsolute) {
  const fs::path cwd = fs::current_path();
  // A bare relative name that looks like an option is resolved against the current directory, so
  // the test moves into the temporary folder and moves back before asserting, which leaves the
  // process directory unchanged even on failure.
  fs::current_path(dir_);
  std::ofstream("--help") << "x";
  auto status = OpenWithDefaultApp("--help");
  fs::current_path(cwd);
  ASSERT_TRUE(status);
  EXPECT_EQ(Received(), std::vector<std::string>{(dir_ / "--help").string()});
}

TEST_F(LauncherTest, UrlGoesToBrowserWhenSet) {
  // BROWSER holds only a program name; the stub is found through the PATH set up above, and the
  // URL's query characters must arrive unchanged.
  SetEnv("BROWSER", "fake-browser", true);
  ASSERT_TRUE(OpenUrl("http://127.0.0.1:9/cb?a=1&b=2"));
  EXPECT_EQ(Received(), std::vector<std::string>{"http://127.0.0.1:9/cb?a=1&b=2"});
}

TEST_F(LauncherTest, MissingLauncherIsAnError) {
  // PATH now names a folder that does not exist, so no opener can be found, and the error message
  // must name the program it looked for.
  SetEnv("PATH", (dir_ / "empty").string(), true);
  auto status = OpenWithDefaultApp(dir_ / "x.txt");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("xdg-open"), std::string::npos);
}
