// diff and the object commands against the emulator's account.
#include "fixture.h"

namespace hv::opstest {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

TEST_F(OpsTest, DiffGivesARowPerNameWithRemoteOnlyRowsSorted) {
  // A fixed instant keeps the time columns reproducible; the local side is rendered in local time
  // by stamp below.
  const auto t = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  const fs::path remote = emu->Root() / "Backup";
  struct Pair {
    const char* name;
    std::string localBytes, remoteBytes;
    milliseconds remoteLater;
  };
  // same.txt's remote copy is 1900 ms later and still OK, while late.txt's 2000 ms gives TIME.
  // Case.TXT is stored remotely as case.txt, so names match regardless of case. size.txt differs
  // by one byte.
  for (const Pair& p : {Pair{"same.txt", "abc", "abc", milliseconds(1900)},
                        Pair{"late.txt", "abc", "abc", milliseconds(2000)},
                        Pair{"Case.TXT", "abc", "abc", milliseconds(0)},
                        Pair{"size.txt", "abc", "abcd", milliseconds(0)}}) {
    WriteAll(local / p.name, p.localBytes);
    SetTime(local / p.name, t);
    const std::string remoteName = p.name == std::string("Case.TXT") ? "case.txt" : p.name;
    WriteAll(remote / remoteName, p.remoteBytes);
    SetTime(remote / remoteName, t + p.remoteLater);
  }
  WriteAll(local / "only-here.txt", "12345");
  // .hidden is local only and must not appear in the table, while the remote .git folder does
  // appear, as a MISSING (Local) row with 0 B.
  WriteAll(local / ".hidden", "h");
  fs::create_directories(local / "Photos");
  fs::create_directories(remote / "photos");
  // A local folder against a remote file of the same name gives the TYPE row.
  fs::create_directories(local / "kind");
  WriteAll(remote / "kind", "file");
  WriteAll(remote / "zeta.txt", "z");
  WriteAll(remote / "Alpha.txt", "aa");
  WriteAll(remote / ".git" / "x", "x");

  const auto r = Run({"diff", local.string(), "/Backup"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string head = "🔍 Resolving remote path '/Backup'...\n⚖️  Comparing '" + local.string() +
                           "' <-> '/Backup'...\n   ⏳ Fetching remote file list... Done.\n\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  std::vector<std::string> lines;
  // Rows present locally come first in byte order (C, P, k, l, o, s), then remote-only rows, also
  // byte-sorted (.git, Alpha, zeta). The summary counts Case.TXT, Photos and same.txt as identical
  // and the other seven rows as differences.
  std::istringstream table(r.out.substr(head.size()));
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  // Columns squeezed to single spaces: the layout itself is the report's unit test.
  for (auto& l : lines) {
    std::string squeezed;
    for (char c : l) {
      // A space is dropped only when the last kept character is a space, so "a   b" becomes "a b".
      if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    }
    l = squeezed;
  }
  // Formats the local time of day as HH:MM:SS, the form the LOCAL column is expected to show.
  const auto stamp = [&](std::chrono::system_clock::time_point at) {
    const auto lt = platform::ToLocalTime(at);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
    return std::string(buf);
  };
  // The remote times are shown in the offset the service writes (UTC here).
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "STATUS FILE LOCAL REMOTE",
                       "✅ OK Case.TXT 3 B 3 B",
                       "✅ OK Photos/ DIR DIR",
                       "❌ TYPE kind ",
                       "⏰ TIME late.txt " + stamp(t) + " 22:13:22",
                       "👉 MISSING (Remote) only-here.txt 5 B -",
                       "✅ OK same.txt 3 B 3 B",
                       "⚠️ SIZE size.txt 3 B 4 B",
                       "👈 MISSING (Local) .git - 0 B",
                       "👈 MISSING (Local) Alpha.txt - 2 B",
                       "👈 MISSING (Local) zeta.txt - 1 B",
                       std::string(60, '-'),
                       "📊 Summary: 3 identical, 7 differences found.",
                   }))
      << r.out;
}

TEST_F(OpsTest, ObjectCommandsMakeMoveAndAskFirst) {
  fs::create_directories(emu->Root() / "Home" / "a");
  // The empty segment from // and the trailing slash are ignored, and only the missing folders b
  // and c are created, in order. The second run finds them all and prints only the final line.
  auto mk = Run({"mkdir", "/Home/a/b//c/"});
  EXPECT_EQ(mk.out, "   ✨ Creating folder: b...\n   ✨ Creating folder: c...\n✅ Done!\n");
  EXPECT_TRUE(fs::is_directory(emu->Root() / "Home" / "a" / "b" / "c"));
  EXPECT_EQ(Run({"mkdir", "/Home/a/b/c"}).out, "✅ Done!\n");

  // Declined with an empty line: nothing is contacted.
  auto rm = Run({"rm", "/Home/a"}, "\n");
  EXPECT_EQ(rm.out, "Are you sure you want to delete '/Home/a'? [y/N]: Operation cancelled.\n");
  EXPECT_EQ(rm.status, 0);
  EXPECT_TRUE(Requests().empty());

  WriteAll(emu->Root() / "Home" / "f.txt", "f");
  WriteAll(emu->Root() / "Home" / "g.txt", "g");
  // -f skips the confirmation. Moving onto an existing folder puts the file inside it under its
  // own name.
  EXPECT_EQ(Run({"mv", "/Home/f.txt", "/Home/a", "-f"}).out, "✅ Moved 'f.txt' -> '/Home/a'\n");
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "a" / "f.txt"), "f");
  // A file as destination is refused with status 1 and is not replaced.
  auto onFile = Run({"mv", "/Home/g.txt", "/Home/a/f.txt", "-f"});
  EXPECT_EQ(onFile.out, "❌ Destination already exists and is a file.\n");
  EXPECT_EQ(onFile.status, 1);
  // Without -f the move waits for an answer; after "yes" the file lands inside b under the new
  // name h.txt.
  EXPECT_EQ(Run({"mv", "/Home/g.txt", "/Home/a/b/h.txt"}, "yes\n").status, 0);
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "a" / "b" / "h.txt"), "g");

  // touch of a name a folder holds asks nothing and sends the empty file; the
  // service refuses it.
  auto touch = Run({"touch", "/Home/a/b"});
  EXPECT_EQ(touch.out, "🔍 Resolving parent directory '/Home/a'...\n📄 Creating empty file: b...\n"
                       "❌ Could not create empty file.\n");
  EXPECT_EQ(touch.status, 1);
  // The refusal follows exactly one upload request.
  EXPECT_EQ(Count("POST /upload"), 1);
}

}  // namespace
}  // namespace hv::opstest
