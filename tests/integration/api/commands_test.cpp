// ls, df, du and remote-path completion: the hvcli program against hvemu.
#include <cstdio>
#include <sys/wait.h>

#include "auth/session.h"
#include "fixture.h"
#include "platform/platform.h"

namespace hv::apitest {
namespace {

// Runs the built hvcli as a child process against hvemu, with a session saved under a private HOME
// so each command finds a valid bearer token without a login.
class CommandsTest : public EmuTest {
 protected:
  test::EmuOptions Options() override {
    test::EmuOptions o;
    o.extraArgs = {"--quota", "6164"};  // the files below use a quarter of it
    return o;
  }
  void SetUp() override {
    EmuTest::SetUp();
    using namespace std::chrono;
    // A fixed modification time keeps the MODIFIED column of the ls output stable ("Mar 07
    // 09:05"); the time is built on the system clock and converted to file_clock for
    // last_write_time.
    const auto when = file_clock::from_sys(sys_seconds{sys_days{2024y / March / 7} + 9h + 5min});
    fs::last_write_time(emu->Root() / "Photos" / "xmas.jpg", when);
    fs::last_write_time(emu->Root() / "Photos" / "Trips", when);
    home = local / "home";
    fs::create_directories(home);
    // SaveSession and getTokenPath run in this test process, so HOME is switched here as well as
    // in the child's environment; TearDown puts the old value back.
    oldHome = platform::GetEnv("HOME");
    platform::SetEnv("HOME", home.string(), true);
    platform::SetEnv("HALVORA_ID_SERVER_URL", emu->Origin(), true);
    auth::StoredSession s;
    s.Token.AccessToken = token;
    s.Token.TokenType = "Bearer";
    s.Token.Expiry = system_clock::now() + hours(1);
    s.ApiURL = api;
    s.IdentityOrigin = emu->Origin();
    ASSERT_TRUE(auth::SaveSession(s).has_value());
    // Drops the requests made while setting up, so only those sent by hvcli show in the journal.
    emu->ClearJournal();
  }
  void TearDown() override {
    // When HOME was unset before the test, it stays set to the scratch home.
    if (oldHome) platform::SetEnv("HOME", *oldHome, true);
    EmuTest::TearDown();
  }

  // Runs hvcli with the words given (each passed as one argument) and returns
  // its standard output.
  std::string Hvcli(const std::vector<std::string>& words) {
    std::string cmd = "env HOME='" + home.string() + "' LOCALAPPDATA='" + (local / "appdata").string() +
                      "' HALVORA_ID_SERVER_URL='" + emu->Origin() + "' HALVORA_RETRIES=0 BROWSER=false '" +
                      test::HvcliPath().string() + "'";
    // A completion request must come first; its log goes to the temporary folder.
    if (words.empty() || words[0] != "__complete") cmd += " --no-log";
    for (const auto& w : words) cmd += " '" + w + "'";
    // Standard error is discarded, so tests compare standard output only; hvcli's exit status is
    // not read.
    cmd += " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  fs::path home;
  std::optional<std::string> oldHome;
};

TEST_F(CommandsTest, LsListsRootFoldersAndFolders) {
  const std::string roots =
      "NAME     TYPE   MODIFIED       SIZE\n"
      "Home     DIR    Jan 01 00:00   -\n"
      "Photos   DIR    Jan 01 00:00   -\n";
  EXPECT_EQ(Hvcli({"ls"}), roots);
  EXPECT_EQ(Hvcli({"ls", "/"}), roots);
  EXPECT_EQ(Hvcli({"ls", "/photos"}),
            "NAME       TYPE   MODIFIED       SIZE\n"
            "Trips      DIR    Mar 07 09:05   -\n"
            "xmas.jpg   FILE   Mar 07 09:05   1.5 KB\n");
  EXPECT_EQ(Hvcli({"ls", "/Home/Docs/"}).substr(0, 5), "NAME ");
  fs::create_directories(emu->Root() / "Home" / "Empty");
  EXPECT_EQ(Hvcli({"ls", "/Home/Empty"}), "NAME   TYPE   MODIFIED   SIZE\n");
  // A failure message is printed on standard output, so it is what the test compares.
  EXPECT_EQ(Hvcli({"ls", "/Nope/x"}), "\u274C Could not find folder.\n");
  // "//" is not the root case: it goes through path resolution.
  emu->ClearJournal();
  // The journal then shows the root folders request first, followed by a listing whose query
  // carries path=%2F.
  Hvcli({"ls", "//"});
  EXPECT_EQ(Journal()[0].at("path"), Prefix() + "/settings/rootfolders");
  EXPECT_EQ(Journal()[1].at("query"), "path=%2F");
}

TEST_F(CommandsTest, DfAndDu) {
  // With a 6164-byte quota and 1541 bytes stored (1536 + 5): 6164/1024 ≈ 6.0 KB, 4623/1024 ≈ 4.5
  // KB available, 1541/6164 = 25.0%.
  EXPECT_EQ(Hvcli({"df"}),
            "Storage Account\n" + std::string(60, '-') +
                "\n"
                "Total:          6.0 KB\n"
                "Used:           1.5 KB\n"
                "Available:      4.5 KB\n"
                "Utilization:    25.0%\n");
  EXPECT_EQ(Hvcli({"du", "/Photos/xmas.jpg"}),
            "\U0001F50D Getting size for '/Photos/xmas.jpg'...\n\u2705 1.5 KB (1536 bytes)\n");
  EXPECT_EQ(Hvcli({"du", "/Photos/none.jpg"}),
            "\U0001F50D Getting size for '/Photos/none.jpg'...\n\u274C Could not find object.\n");
  // A single 500 on the storage endpoint turns df into the one-line failure message.
  emu->AddFault({{"path", Prefix() + "/account/storage"}, {"status", 500}});
  EXPECT_EQ(Hvcli({"df"}), "\u274C Could not get disk usage.\n");
}

TEST_F(CommandsTest, CompletionOffersRemotePaths) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Every reply ends in a ":N" line. Matching ignores case ("pho" finds /Photos/), folders end in
  // "/", and a prefix given without a leading slash keeps that form ("Photos/x").
  const std::vector<Case> cases = {
      {{"ls", ""}, "/Home/\n/Photos/\n:6\n"},
      {{"ls", "Pho"}, "/Photos/\n:6\n"},
      {{"get", "pho"}, "/Photos/\n:6\n"},
      {{"ls", "/Photos/"}, "/Photos/Trips/\n/Photos/xmas.jpg\n:6\n"},
      {{"rm", "/Photos/tr"}, "/Photos/Trips/\n:6\n"},
      {{"cp", "Photos/x"}, "Photos/xmas.jpg\n:6\n"},
      {{"ls", "/Photos/q"}, ":6\n"},
      {{"ls", "/Nope/"}, ":1\n"},
      {{"diff", ""}, ":0\n"},
      {{"diff", "localdir", "/Ph"}, "/Photos/\n:6\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"__complete"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // Streaming the last word names the failing case in the test output.
    EXPECT_EQ(Hvcli(words), c.expected) << c.words.back();
  }
}

TEST_F(CommandsTest, CompletionIsQuietWithoutAUsableSession) {
  // With the stored token expired, completion gives ":1" and leaves the token file byte for byte
  // as it was, with no request to an /identity path.
  emu->ExpireTokens();
  const auto before = ReadAll(auth::getTokenPath());
  emu->ClearJournal();
  EXPECT_EQ(Hvcli({"__complete", "ls", ""}), ":1\n");
  EXPECT_EQ(ReadAll(auth::getTokenPath()), before);  // never refreshed
  for (const auto& e : Journal())
    EXPECT_FALSE(e.at("path").get<std::string>().starts_with("/identity")) << e.at("path");

  // With no token file at all, completion sends no request whatever.
  fs::remove(auth::getTokenPath());
  emu->ClearJournal();
  EXPECT_EQ(Hvcli({"__complete", "ls", ""}), ":1\n");
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
}  // namespace hv::apitest
