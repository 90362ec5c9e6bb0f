// Runs on every system (also the Windows build under wine): anything that
// depends on the system is decided at run time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/platform.h"
#include "platform/platform_common.h"

namespace fs = std::filesystem;
using namespace hv::platform;

namespace {

// Sets a variable for one test and puts the old value back.
class EnvGuard {
 public:
  // name_ is declared before old_, so it is set first and the old value is read from it before
  // SetEnv overwrites it.
  EnvGuard(std::string name, std::string value) : name_(std::move(name)), old_(GetEnv(name_)) {
    SetEnv(name_, value, true);
  }
  // A variable that was unset before is restored as an empty value, not removed.
  ~EnvGuard() { SetEnv(name_, old_.value_or(""), true); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

bool OnWindows() { return IsWindows(); }

class TempFolder {
 public:
  TempFolder() : path_(*MakeTempDir("hv-platform-test-*")) {}
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload is used so a failed cleanup in the destructor does not throw.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(Env, SetKeepsOrReplacesExistingValue) {
  EnvGuard g("HV_PLATFORM_TEST_VAR", "first");
  // With the third argument false an existing value is kept; with true it is replaced, including
  // non-ASCII UTF-8 text.
  SetEnv("HV_PLATFORM_TEST_VAR", "second", false);
  EXPECT_EQ(GetEnv("HV_PLATFORM_TEST_VAR"), "first");
  SetEnv("HV_PLATFORM_TEST_VAR", "grüße", true);
  EXPECT_EQ(GetEnv("HV_PLATFORM_TEST_VAR"), "grüße");
  EXPECT_EQ(GetEnv("HV_PLATFORM_TEST_SURELY_UNSET_1234"), std::nullopt);
}

TEST(Folders, LocalStateDirPrefersLocalAppData) {
  TempFolder tmp;
  const fs::path home = tmp.path() / "home";
  EnvGuard h(OnWindows() ? "USERPROFILE" : "HOME", home.string());
  // XDG_STATE_HOME is set empty; the later expectations show that empty counts as unset.
  EnvGuard xdg("XDG_STATE_HOME", "");
  {
    EnvGuard l("LOCALAPPDATA", (tmp.path() / "lad").string());
    // A non-empty LOCALAPPDATA wins on every system, not only Windows.
    EXPECT_EQ(LocalStateDir(), tmp.path() / "lad");
  }
  EnvGuard l("LOCALAPPDATA", "");
  EXPECT_EQ(*HomeDir(), home);
  if (OnWindows()) {
    EXPECT_EQ(LocalStateDir(), home / "AppData" / "Local");
  } else {
    EXPECT_EQ(LocalStateDir(), home / ".local" / "state");
    EnvGuard x("XDG_STATE_HOME", (tmp.path() / "state").string());
    EXPECT_EQ(LocalStateDir(), tmp.path() / "state");
  }
}

TEST(Facts, HostNameAndMachineId) {
  auto host = HostName();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
  auto id = MachineId();
  // Without either machine-id file on a non-Windows system, MachineId must fail rather than
  // produce an id.
  if (!OnWindows() && !fs::exists("/etc/machine-id") && !fs::exists("/var/lib/dbus/machine-id")) {
    EXPECT_FALSE(id);
    return;
  }
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  // The id carries no spaces or line ends, and a second call returns the same value.
  EXPECT_EQ(id->find_first_of(" \r\n"), std::string::npos);
  EXPECT_EQ(*MachineId(), *id);
}

TEST(Temp, NamesFollowThePatternAndNeverCollide) {
  TempFolder tmp;
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    // The star is replaced, so each name keeps the "view-" start and the "-x" end. The second
    // argument sets the parent folder.
    auto dir = MakeTempDir("view-*-x", tmp.path());
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(fs::is_directory(*dir));
    const std::string name = dir->filename().string();
    EXPECT_EQ(name.rfind("view-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 2), "-x") << name;
    // The set below checks that none of the 40 created paths repeats.
    auto file = MakeTempFile("edit_", tmp.path());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(fs::is_regular_file(*file));
    EXPECT_EQ(fs::file_size(*file), 0u);
    EXPECT_EQ(file->parent_path(), tmp.path());
    EXPECT_TRUE(seen.insert(*dir).second);
    EXPECT_TRUE(seen.insert(*file).second);
  }
  // A missing parent makes creation fail instead of creating the folders on the way.
  EXPECT_FALSE(MakeTempDir("x*", tmp.path() / "missing" / "deeper"));
}

TEST(Temp, FillPatternUsesTheLastStar) {
  // Only the last star is replaced, e.g. "a*b*c" with "R" gives "a*bRc". Without a star the text
  // is appended.
  EXPECT_EQ(FillPattern("a*b*c", "R"), "a*bRc");
  EXPECT_EQ(FillPattern("plain", "R"), "plainR");
}

TEST(Urls, OnlyWebSchemesAreOpened) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.test/x", true}, {"HTTP://127.0.0.1:8080/", true},
      {"file:///etc/passwd", false},    {"C:\\Windows\\system32\\calc.exe", false},
      {"javascript:alert(1)", false},   {"", false},
  };
  // Only http and https, in any case, pass. File URLs, Windows paths, script schemes and empty
  // text are refused, and OpenUrl refuses a file URL as well.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckWebUrl(c.url)), c.ok) << c.url;
  EXPECT_FALSE(OpenUrl("file:///etc/passwd"));
}

TEST(Urls, BrowserCommandKeepsTheUrlOneWord) {
  const std::string url = "http://h/a?x=1&y=2 z";
  using V = std::vector<std::string>;
  EXPECT_EQ(BrowserCommand("firefox", url), (V{"firefox", url}));
  // The setting is split on spaces. A word holding %s becomes the whole URL, dropping the rest of
  // that word (":other"). Without %s the URL is appended as one word, spaces and '&' included.
  EXPECT_EQ(BrowserCommand("my-browser --new %s:other", url), (V{"my-browser", "--new", url}));
}

TEST(Time, LocalTimeMatchesTheOffset) {
  const auto now = std::chrono::system_clock::now();
  const auto lt = ToLocalTime(now);
  // Days from the civil date (proleptic Gregorian), to check the fields without the system's help.
  auto daysFromCivil = [](long long y, unsigned m, unsigned d) {
    // Counting from March puts the leap day last, so January and February belong to the previous
    // year.
    y -= m <= 2;
    // The calendar repeats every 400 years (146097 days). Subtracting 399 first makes the division
    // round negative years down.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This is the day of the year counted from March 1: April gives (153 × 1 + 2) / 5 = 31 plus d
    // − 1.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so the result is in days since the
    // Unix epoch.
    return era * 146097 + static_cast<long long>(doe) - 719468;
  };
  // The local fields are read as if they were UTC seconds. Subtracting the offset must then give
  // the current UTC second.
  const long long local = daysFromCivil(lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday) * 86400 +
                          lt.tm.tm_hour * 3600 + lt.tm.tm_min * 60 + lt.tm.tm_sec;
  const long long utc = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  EXPECT_EQ(local - lt.offsetSeconds, utc);
  // Fourteen hours is the largest offset in civil use.
  EXPECT_LE(std::abs(lt.offsetSeconds), 14 * 3600);
}

TEST(Time, FileTimesKeepTheirFraction) {
  // 2023-05-06T07:08:09.1234567Z: a tenth of a microsecond is the finest step
  // that every system keeps (Windows counts in 100 ns).
  using namespace std::chrono;
  const sys_time<nanoseconds> when{sys_days{year{2023} / 5 / 6} + 7h + 8min + 9s + nanoseconds(123'456'700)};
  TempFolder dir;
  const fs::path file = dir.path() / "f.txt";
  std::ofstream(file) << "x";
  for (const fs::path& p : {file, dir.path()}) {
    // The time is set on both a file and a folder. The cast to system_clock's resolution must keep
    // the 100 ns fraction for the exact comparison.
    ASSERT_TRUE(SetFileTimes(p, time_point_cast<system_clock::duration>(when)).has_value());
    auto got = FileModTime(p);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, when) << p;
  }
  // A missing path gives an error rather than a default time.
  EXPECT_FALSE(FileModTime(dir.path() / "missing").has_value());
}

TEST(Args, WordsAfterTheProgramName) {
  char prog[] = "hvcli", a[] = "ls", b[] = "/Fotos/été";
  char* argv[] = {prog, a, b, nullptr};
  // argc of 3 makes the program name the skipped first word. On Windows the words come from the
  // process's own wide command line instead of argv.
  const auto args = ProcessArgs(3, argv);
  if (OnWindows()) {
    // The wide command line of the test program itself: no words were given.
    EXPECT_TRUE(args.empty() || args[0].rfind("--gtest", 0) == 0);
  } else {
    EXPECT_EQ(args, (std::vector<std::string>{"ls", "/Fotos/été"}));
  }
}

// The process-wide interrupt state is one-shot, so one test walks it through.
TEST(Interrupt, FirstBreakStopsAWatchingCommandTheSecondEndsTheProcess) {
  using hv::platform::Interrupt;
  using hv::platform::TakeInterrupt;
  // Before InterruptToken is first called nobody watches, so a break is not taken and default
  // handling applies.
  EXPECT_FALSE(TakeInterrupt(Interrupt::Break)) << "nobody watches: the default ends the process";
  const std::stop_token token = hv::platform::InterruptToken();
  EXPECT_FALSE(token.stop_requested());
  // Once watched, the first break is taken and requests stop on the token.
  EXPECT_TRUE(TakeInterrupt(Interrupt::Break));
  EXPECT_TRUE(token.stop_requested());
  // The second break is not taken, while a close is still taken and left to the watching command.
  EXPECT_FALSE(TakeInterrupt(Interrupt::Break)) << "a second Ctrl+C ends the process";
  EXPECT_TRUE(TakeInterrupt(Interrupt::Close)) << "closing waits for the watching command";
}

