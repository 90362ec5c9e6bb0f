#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace hv::log;
using namespace std::chrono;

namespace {

// Pins the local zone for one test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    hv::platform::SetEnv("TZ", tz, true);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) hv::platform::SetEnv("TZ", *old_, true); else hv::platform::UnsetEnv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

const system_clock::time_point kWhen{milliseconds(1700000000123)};  // 2023-11-14T22:13:20.123Z

}  // namespace

TEST(Quoting, ValuesAreBareOnlyWhenSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"My Files", R"("My Files")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Users\me\report.pdf)", R"(C:\Users\me\report.pdf)"},
      {R"(C:\My Files\a.txt)", R"("C:\\My Files\\a.txt")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {"a=b", R"("a=b")"},
      {"🚀/Photos/été", "🚀/Photos/été"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"bell\x07", R"("bell\u0007")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"ideo\u3000space", R"("ideo\u3000space")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"del\x7f", R"("del\u007f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
}

TEST(Record, FieldsInOrderWithTheirRenderings) {
  ZoneGuard tz("UTC0");
  EXPECT_EQ(FormatRecord(kWhen, Level::Info, "Command started",
                         {{"command", "hvcli ls"}, {"args", std::vector<std::string>{"/Photos"}},
                          {"version", "0.9.0"}}),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=\"Command started\" command=\"hvcli ls\" "
            "args=[/Photos] version=0.9.0\n");
  EXPECT_EQ(FormatRecord(kWhen, Level::Error, "ls failed",
                         {{"count", 42}, {"none", std::vector<std::string>{}},
                          {"two", std::vector<std::string>{"a", "b"}},
                          {"error", hv::Error("status 500: boom")}, {"odd key", "v"}}),
            "time=2023-11-14T22:13:20.123Z level=ERROR msg=\"ls failed\" count=42 none=[] "
            "two=\"[a b]\" error=\"status 500: boom\" \"odd key\"=v\n");
  EXPECT_EQ(FormatRecord(kWhen, Level::Warn, "x", {}).substr(30), "level=WARN msg=x\n");
}

TEST(Record, TimeCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* time;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20.123Z"},
      {"EST5", "2023-11-14T17:13:20.123-05:00"},
      // A zone both the POSIX and the Windows C runtime read from TZ.
      {"IST-5:30", "2023-11-15T03:43:20.123+05:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard tz(c.tz);
    EXPECT_EQ(FormatRecord(kWhen, Level::Info, "m", {}).substr(0, 5 + std::strlen(c.time) + 1),
              std::string("time=") + c.time + " ")
        << c.tz;
  }
  ZoneGuard tz("UTC0");
  EXPECT_EQ(FormatRecord(system_clock::time_point{milliseconds(1700000000007)}, Level::Info, "m", {})
                .substr(0, 30),
            "time=2023-11-14T22:13:20.007Z ");
}

TEST(Logger, DiscardsUntilGivenAnOutputAndNeverInterleaves) {
  Info("dropped", {{"k", "v"}});  // no output yet: must not crash or appear anywhere
  std::ostringstream out;
  SetOutputForTest(&out);
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        Warn("worker record", {{"thread", t}, {"i", i}, {"path", std::string(50, 'a' + t)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  SetOutputForTest(nullptr);
  Info("dropped again");

  const std::regex line(R"(time=\S+ level=WARN msg="worker record" thread=(\d) i=(\d+) path=([a-z]{50}))");
  std::istringstream in(out.str());
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[3].str(), std::string(50, 'a' + std::stoi(m[1].str())));
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *hv::platform::MakeTempDir("hv-log-test-*");
    old_ = hv::platform::GetEnv("LOCALAPPDATA");
    hv::platform::SetEnv("LOCALAPPDATA", root_.string(), true);
  }
  void TearDown() override {
    SetOutputForTest(nullptr);
    hv::platform::SetEnv("LOCALAPPDATA", old_.value_or(""), true);
    fs::remove_all(root_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs f with standard error captured.
  template <class F>
  static std::string CaptureErr(F f) {
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    f();
    std::cerr.rdbuf(old);
    return err.str();
  }
  fs::path root_;
  std::optional<std::string> old_;
};

TEST_F(LogFileTest, DailyFileIsCreatedAndAppended) {
  const auto lt = hv::platform::ToLocalTime(system_clock::now());
  char name[64];
  std::snprintf(name, sizeof name, "hvcli_%04d-%02d-%02d.log", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday);
  const fs::path file = root_ / "hvcli" / "Logs" / name;
  EXPECT_EQ(LogDir(), root_ / "hvcli" / "Logs");

  EXPECT_EQ(CaptureErr([] { Init(false); }), "");
  Info("first run");
  Init(false);  // a second command on the same day
  Error("second run", {{"path", "My Files"}});
  const std::string text = Read(file);
  EXPECT_NE(text.find("level=INFO msg=\"first run\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=\"second run\" path=\"My Files\"\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(LogFileTest, NoLogTouchesNothing) {
  SetOutputForTest(nullptr);
  EXPECT_EQ(CaptureErr([] { Init(true); }), "");
  Info("nothing");
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(LogFileTest, FolderBlockedByAFileWarnsAndDiscards) {
  std::ofstream(root_ / "hvcli") << "in the way";
  const std::string err = CaptureErr([] { Init(false); });
  EXPECT_EQ(err.rfind("⚠️  Warning: Could not create log directory: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  Info("discarded");
  EXPECT_EQ(Read(root_ / "hvcli"), "in the way");
}

TEST_F(LogFileTest, UnopenableFileWarns) {
  const auto lt = hv::platform::ToLocalTime(system_clock::now());
  char name[64];
  std::snprintf(name, sizeof name, "hvcli_%04d-%02d-%02d.log", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday);
  fs::create_directories(root_ / "hvcli" / "Logs" / name);  // a folder where the file should be
  const std::string err = CaptureErr([] { Init(false); });
  EXPECT_EQ(err.rfind("⚠️  Warning: Could not open log file: ", 0), 0u) << err;
  Info("discarded");
}
