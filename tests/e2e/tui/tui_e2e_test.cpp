// Drives `hvcli tui` in a private tmux server against a private hvemu: keys go
// in with send-keys, the screen comes back with capture-pane.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.h"
#include "auth/session.h"
#include "emu.h"
#include "platform/platform.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class TuiInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(HV_TMUX).empty() || !fs::exists(HV_TMUX)) GTEST_SKIP() << "tmux is not installed";
    socket_ = "hvtui-e2e-" + std::to_string(::getpid());
    home_ = fs::temp_directory_path() / socket_;
    fs::remove_all(home_);
    fs::create_directories(home_ / "state");
    std::ofstream(home_ / "alpha.zip") << "zip";
    std::ofstream(home_ / "Beta.ZIP") << "zip zip";
    std::ofstream(home_ / "gamma.txt") << "text";
    std::ofstream(home_ / ".hidden_local") << "h";

    fs::create_directories(emu_.Root() / "Documents" / ".config");
    fs::create_directories(emu_.Root() / "Photos");
    std::ofstream(emu_.Root() / "Documents" / "report.txt") << "r";
    std::ofstream(emu_.Root() / "Documents" / "huge.bin") << std::string(4096, 'x');

    // The session file the command will find in its home folder.
    platform::SetEnv("HOME", home_.string(), true);
    platform::SetEnv("HALVORA_ID_SERVER_URL", emu_.Origin(), true);
    auto tokens = emu_.MintTokens();
    auth::StoredSession s;
    s.Token.AccessToken = tokens.at("access_token").get<std::string>();
    s.Token.TokenType = "Bearer";
    s.Token.RefreshToken = tokens.value("refresh_token", "");
    s.Token.Expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    s.Token.ExpiresIn = 3600;
    s.ApiURL = emu_.ApiBase();
    s.IdentityOrigin = emu_.Origin();
    ASSERT_TRUE(auth::SaveSession(s));
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux("kill-server");
    fs::remove_all(home_);
  }

  std::string Tmux(const std::string& args) {
    return Shell(std::string(HV_TMUX) + " -L " + socket_ + " " + args + " 2>&1");
  }

  void Start(const std::string& extraEnv = "", int width = 100) {
    std::string env = "HOME=" + Quote(home_.string()) + " LOCALAPPDATA=" + Quote((home_ / "state").string()) +
                      " HALVORA_ID_SERVER_URL=" + Quote(emu_.Origin()) + " TERM=xterm-256color " + extraEnv;
    // After the program: its exit status, the terminal's echo and canonical
    // modes, then wait so the pane can be read.
    std::string script = "env " + env + " " + Quote(HvcliPath().string()) +
                         " tui; echo \"EXITED:$?\"; stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo -e icanon "
                         "-e -icanon | tr '\\n' ' '; echo; sleep 120";
    Tmux("-f /dev/null new-session -d -s t -x " + std::to_string(width) + " -y 30 " + Quote(script));
  }

  void Keys(const std::string& keys) { Tmux("send-keys -t t " + keys); }

  std::string Screen() { return Tmux("capture-pane -p -t t"); }

  // Waits until the screen satisfies pred; returns the last screen seen.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred, const char* what) {
    std::string screen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      screen = Screen();
      if (pred(screen)) return screen;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; screen:\n" << screen;
    return screen;
  }
  std::string WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, text.c_str());
  }
  // The status bar is the third line from the bottom.
  static std::string StatusLine(const std::string& screen) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= screen.size()) {
      auto nl = screen.find('\n', pos);
      if (nl == std::string::npos) nl = screen.size();
      lines.push_back(screen.substr(pos, nl - pos));
      pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.size() >= 3 ? lines[lines.size() - 3] : "";
  }
  std::string WaitForStatus(const std::string& text) {
    return WaitFor([&](const std::string& s) { return StatusLine(s).find(text) != std::string::npos; },
                   ("status bar with " + text).c_str());
  }

  Emu emu_;
  std::string socket_;
  fs::path home_;
};

TEST_F(TuiInTmux, KeysScreensAndCleanExit) {
  Start();
  // Both panes: the local home folder and the account's top level.
  std::string s = WaitFor(
      [](const std::string& x) {
        return x.find("Documents") != std::string::npos && x.find("alpha.zip") != std::string::npos;
      },
      "two panes");
  EXPECT_NE(s.find("💾 Local:" + home_.string()), std::string::npos) << s;
  EXPECT_NE(s.find("☁️ Remote:/"), std::string::npos) << s;
  EXPECT_NE(s.find("Photos"), std::string::npos);
  EXPECT_EQ(s.find(".hidden_local"), std::string::npos);
  EXPECT_EQ(Tmux("display -p -t t '#{alternate_on}'"), "1\n");

  // Tab: the right pane is active, the status bar names its cursor entry.
  Keys("Tab");
  WaitForStatus("Documents");
  Keys("Down");
  WaitForStatus("Photos");
  Keys("Up Enter");
  s = WaitForText("Remote:/Documents");
  s = WaitForText("report.txt");
  EXPECT_EQ(s.find(".config"), std::string::npos);

  // F2: size order (the larger file first) in the status bar and the rows.
  Keys("F2");
  s = WaitForStatus("(Sort: Size)");
  s = WaitForText("huge.bin");
  EXPECT_LT(s.find("huge.bin"), s.find("report.txt")) << s;

  // Ctrl+H shows hidden entries.
  Keys("C-h");
  WaitForText(".config");

  // F12 turns the right pane into a local one.
  Keys("F12");
  s = WaitFor([&](const std::string& x) { return x.find("Remote:") == std::string::npos; }, "two local panes");
  EXPECT_NE(s.find(".hidden_local"), std::string::npos) << s;  // the hidden setting stays with the pane

  // F9 in the left pane marks by pattern, case-insensitively.
  Keys("Tab F9");
  WaitForText("Mark by Pattern");
  Keys("'*.zip' Enter");
  s = WaitForStatus("Selected: 2");
  EXPECT_EQ(s.find("Mark by Pattern"), std::string::npos);

  // F1 shows the help, Esc closes it.
  Keys("F1");
  s = WaitForText("hvTUI - Help Screen");
  EXPECT_NE(s.find("Select/Deselect by pattern"), std::string::npos);
  Keys("Escape");
  WaitFor([](const std::string& x) { return x.find("hvTUI - Help Screen") == std::string::npos; }, "help closed");
  WaitForStatus("Selected: 2");

  // F10 quits; the terminal is back as it was.
  Keys("F10");
  s = WaitForText("EXITED:");
  EXPECT_NE(s.find("EXITED:0"), std::string::npos) << s;
  s = WaitFor([](const std::string& x) { return x.find("icanon") != std::string::npos; }, "stty report");
  EXPECT_NE(s.find("icanon echo"), std::string::npos) << s;
  EXPECT_EQ(s.find("-icanon"), std::string::npos) << s;
  EXPECT_EQ(Tmux("display -p -t t '#{alternate_on}'"), "0\n");
  EXPECT_EQ(Tmux("display -p -t t '#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}'"), "000\n");
}

TEST_F(TuiInTmux, F5CopiesAFolderToTheServiceAndAsksBeforeOverwriting) {
  fs::create_directories(home_ / "upload");
  const std::string big(6 * 1024 * 1024, 'b');  // two chunks
  std::ofstream(home_ / "upload" / "big.bin", std::ios::binary) << big;
  std::ofstream(home_ / "upload" / "small.txt") << "small";
  // The second chunk takes its time, so the progress dialog stays in view.
  emu_.AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable*"}, {"nth", 2}, {"delayMs", 1500}});
  Start();
  WaitFor([](const std::string& x) { return x.find("Documents") != std::string::npos && x.find("upload") != std::string::npos; },
          "two panes");
  Keys("Tab Enter");
  WaitForText("report.txt");
  std::string s = WaitForText("Remote:/Documents: 3 items");
  Keys("Tab u");
  WaitForStatus("upload");

  Keys("F5");
  s = WaitForText("Copy Files");
  EXPECT_NE(s.find("Copy to:"), std::string::npos) << s;
  EXPECT_NE(s.find("/Documents/upload"), std::string::npos) << s;
  Keys("Enter");
  WaitForText("Transferring: upload");
  // Both panes reload: the new folder on the right, the left cursor back on top.
  s = WaitForText("Remote:/Documents: 4 items");
  WaitForStatus("..");
  EXPECT_EQ(s.find("Transferring"), std::string::npos) << s;

  // The same again: each file is asked about; "a" answers for both.
  Keys("u F5");
  WaitForText("Copy Files");
  Keys("Enter");
  s = WaitForText("Conflict Detected");
  EXPECT_NE(s.find("File 'big.bin' already exists."), std::string::npos) << s;
  std::ofstream(home_ / "upload" / "small.txt") << "small, changed";
  Keys("a");
  s = WaitFor([](const std::string& x) { return x.find("Conflict Detected") == std::string::npos && x.find("Transferring") == std::string::npos; },
              "the run's end");
  WaitForStatus("..");

  std::ifstream in(emu_.Root() / "Documents" / "upload" / "big.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == big);
  std::ifstream small(emu_.Root() / "Documents" / "upload" / "small.txt");
  std::string smallGot((std::istreambuf_iterator<char>(small)), std::istreambuf_iterator<char>());
  EXPECT_EQ(smallGot, "small, changed");

  Keys("F10");
  s = WaitForText("EXITED:");
  EXPECT_NE(s.find("EXITED:0"), std::string::npos) << s;
}

// The line of the screen that holds text, or "".
std::string LineWith(const std::string& screen, const std::string& text) {
  std::size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  std::size_t begin = screen.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return screen.substr(begin, screen.find('\n', at) - begin);
}

TEST_F(TuiInTmux, NoStaleGlyphAfterHelpOrResize) {
  // At an odd width the pane row fills every column as the program counts;
  // tmux draws the cloud icon one column narrower, so the title row ends short.
  Start("", 101);
  WaitFor([](const std::string& x) { return x.find("Documents") != std::string::npos; }, "two panes");
  for (int round = 0; round < 2; ++round) {
    Keys("F1");
    WaitForText("hvTUI - Help Screen");
    Keys("F1");
    std::string s = WaitFor([](const std::string& x) { return x.find("hvTUI - Help Screen") == std::string::npos; },
                            "help closed");
    const std::string title = LineWith(s, "Remote:/");
    ASSERT_FALSE(title.empty()) << s;
    EXPECT_EQ(title.find("║"), std::string::npos) << title;
  }
  Tmux("resize-window -t t -x 103 -y 30");
  std::string s = WaitFor([](const std::string& x) { return LineWith(x, "Remote:/").size() > 0; }, "redrawn");
  Keys("F1");
  WaitForText("hvTUI - Help Screen");
  Keys("F1");
  s = WaitFor([](const std::string& x) { return x.find("hvTUI - Help Screen") == std::string::npos; }, "help closed");
  EXPECT_EQ(LineWith(s, "Remote:/").find("║"), std::string::npos) << s;
  Keys("F10");
  WaitForText("EXITED:0");
}

TEST_F(TuiInTmux, RefusalsShowInTheStatusBarForAWhile) {
  Start();
  WaitFor([](const std::string& x) { return x.find("alpha.zip") != std::string::npos; }, "two panes");
  WaitForStatus("..");  // the left pane's cursor is on the parent entry
  Keys("F8");
  WaitForStatus("No files selected");
  // Then the entry under the cursor again.
  WaitFor([&](const std::string& x) {
    const std::string line = StatusLine(x);
    return line.find("No files selected") == std::string::npos && line.find(" .. ") != std::string::npos;
  }, "the status bar back to the cursor entry");
  Keys("F10");
  WaitForText("EXITED:0");
}

TEST_F(TuiInTmux, NoTerminalMeansStatusOne) {
  // Standard input is no terminal: the loop cannot start.
  std::string cmd = "HOME=" + Quote(home_.string()) + " LOCALAPPDATA=" + Quote((home_ / "state").string()) +
                    " HALVORA_ID_SERVER_URL=" + Quote(emu_.Origin()) + " " + Quote(HvcliPath().string()) +
                    " tui </dev/null 2>&1 >/dev/null; echo \"status=$?\"";
  std::string out = Shell(cmd);
  EXPECT_NE(out.find("Error running TUI: "), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

// A private temporary folder, and a desktop opener that only records its
// argument, for the viewer and edit tests.
class TuiFilesInTmux : public TuiInTmux {
 protected:
  void SetUp() override {
    TuiInTmux::SetUp();
    if (IsSkipped()) return;
    tmp_ = home_ / "tmp";
    bin_ = home_ / "bin";
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home_ / "opened.txt").string() + "'\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    Start("TMPDIR=" + Quote(tmp_.string()) + " PATH=" + Quote(bin_.string() + ":" + platform::GetEnv("PATH").value_or("/usr/bin:/bin")));
    WaitForText("Documents");
    // Into the remote Documents folder, cursor on report.txt.
    Keys("Tab");
    WaitForStatus("Documents");
    Keys("Enter");
    WaitForText("Remote:/Documents");
    WaitForText("report.txt");
    Keys("End");
    WaitForStatus("report.txt");
  }
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    return names;
  }
  // F4 on the file under the cursor; once the working copy is opened, the
  // lock the session holds on the service.
  std::string EditAndGetLock(const std::string& id, const std::string& token) {
    Keys("F4");
    WaitFor([&](const std::string&) { return fs::exists(home_ / "opened.txt"); }, "the working copy opened");
    auto lock = api::GetFileLock(emu_.ApiBase(), token, id);
    if (!lock || !lock->has_value()) {
      ADD_FAILURE() << "no lock after F4";
      return "";
    }
    return (*lock)->Id;
  }
  // The program in the pane ended by a TERM signal, as a closing system would.
  void Terminate() {
    const std::string panePid = Tmux("display -p -t t '#{pane_pid}'");
    const std::string pid = Shell("pgrep -P " + panePid.substr(0, panePid.find('\n')) + " -x hvcli");
    ASSERT_FALSE(pid.empty());
    Shell("kill -TERM " + pid.substr(0, pid.find('\n')));
  }
  fs::path tmp_, bin_;
};

TEST_F(TuiFilesInTmux, ViewerShowsARemoteTextFileAndLeavesNothingBehind) {
  Keys("F3");
  std::string s = WaitForText("File Preview (ESC/Q to exit)");
  s = WaitFor([](const std::string& x) { return x.find("Loading preview...") == std::string::npos; }, "preview loaded");
  EXPECT_NE(s.find("\nr"), std::string::npos) << s;
  Keys("Escape");
  WaitForStatus("report.txt");
  Keys("F10");
  s = WaitForText("EXITED:");
  EXPECT_NE(s.find("EXITED:0"), std::string::npos) << s;
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(TuiFilesInTmux, KillDuringAnEditSessionReleasesTheLock) {
  const std::string id = emu_.IdOf("/Documents/report.txt");
  const std::string token = emu_.MintToken();
  ASSERT_FALSE(EditAndGetLock(id, token).empty());
  ASSERT_EQ(TempEntries().size(), 1u);

  Terminate();
  std::string s = WaitForText("EXITED:");
  EXPECT_NE(s.find("EXITED:143"), std::string::npos) << s;  // ended by the signal, after cleaning up
  s = WaitFor([](const std::string& x) { return x.find("icanon") != std::string::npos; }, "stty report");
  EXPECT_NE(s.find("icanon echo"), std::string::npos) << s;
  const auto lock = api::GetFileLock(emu_.ApiBase(), token, id);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->has_value());
  EXPECT_TRUE(TempEntries().empty());
}

// Ended by a signal rather than F10, a lock the service would not release is
// named as F10 names it, and the status is not success.
TEST_F(TuiFilesInTmux, KillWhenALockCannotBeReleasedNamesIt) {
  const std::string id = emu_.IdOf("/Documents/report.txt");
  const std::string lockId = EditAndGetLock(id, emu_.MintToken());
  ASSERT_FALSE(lockId.empty());
  emu_.AddFault({{"method", "DELETE"}, {"path", "/api/v4.3/filelocks/*"}, {"status", 403}});
  Terminate();
  std::string s = WaitForText("EXITED:");
  EXPECT_EQ(s.find("EXITED:0"), std::string::npos) << s;
  EXPECT_NE(s.find("Could not release the lock " + lockId + " on /Documents/report.txt"), std::string::npos) << s;
}

TEST_F(TuiFilesInTmux, QuitWhileTheServiceDoesNotAnswerShowsItsStepsAndEndsOnCtrlC) {
  const std::string id = emu_.IdOf("/Documents/report.txt");
  const std::string lockId = EditAndGetLock(id, emu_.MintToken());
  ASSERT_FALSE(lockId.empty());
  // A save the service never gets: neither the lock's refresh before the
  // upload nor the lock's release is answered.
  std::string copy;
  std::getline(std::ifstream(home_ / "opened.txt"), copy);
  std::ofstream(copy, std::ios::trunc) << "edited, never sent";
  fs::last_write_time(copy, fs::last_write_time(copy) + 2s);
  emu_.AddFault({{"method", "PUT"}, {"path", "/api/v4.3/filelocks/*"}, {"neverAnswer", true}});
  emu_.AddFault({{"method", "DELETE"}, {"path", "/api/v4.3/filelocks/*"}, {"neverAnswer", true}});
  // Wait until the session is entered (its watcher runs), then quit.
  std::this_thread::sleep_for(500ms);
  Keys("F10");
  WaitForText("Uploading unsent changes to report.txt… (Ctrl+C to skip)");
  const auto before = std::chrono::steady_clock::now();
  Keys("C-c");  // skips the upload
  WaitForText("Releasing locks…");
  Keys("C-c");  // stops waiting
  std::string s = WaitForText("EXITED:");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_NE(s.find("EXITED:1"), std::string::npos) << s;
  EXPECT_NE(s.find("Changes not uploaded were kept in"), std::string::npos) << s;
  EXPECT_NE(s.find("Could not release the lock " + lockId + " on /Documents/report.txt"), std::string::npos) << s;
  std::string kept;
  std::getline(std::ifstream(copy), kept);
  EXPECT_EQ(kept, "edited, never sent");
}

TEST_F(TuiFilesInTmux, ClosingTheTerminalDuringAnEditSessionReleasesTheLock) {
  const std::string id = emu_.IdOf("/Documents/report.txt");
  const std::string token = emu_.MintToken();
  Keys("F4");
  WaitFor([&](const std::string&) { return fs::exists(home_ / "opened.txt"); }, "the working copy opened");
  ASSERT_EQ(TempEntries().size(), 1u);
  // The window goes away: the program gets a hang-up and loses its input.
  Tmux("kill-server");
  socket_.clear();
  bool released = false;
  for (auto until = std::chrono::steady_clock::now() + 8s; !released && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    auto lock = api::GetFileLock(emu_.ApiBase(), token, id);
    released = lock && !lock->has_value() && TempEntries().empty();
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace hv::test
