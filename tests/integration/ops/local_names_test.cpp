// put of local trees that hold surprises: links back up the tree, files that
// only look like this program's bookkeeping, names that would drive a terminal.
#include <algorithm>

#include "api/upload_state.h"
#include "fixture.h"

namespace hv::opstest {
namespace {

// Three directory links go into one tree: "here" leads back to the tree itself, "sub/up" leads
// from sub up to the tree, and "twin" leads sideways to sub.
TEST_F(OpsTest, PutReportsALinkBackUpTheTreeAndUploadsTheRest) {
  fs::create_directories(emu->Root() / "Backup");
  WriteAll(local / "tree" / "a.txt", "alpha");
  WriteAll(local / "tree" / "sub" / "b.txt", "bravo");
  // The target "." is resolved from the link's own folder, so "here" names the tree it sits in,
  // and entering it would walk the same tree again without end.
  fs::create_directory_symlink(".", local / "tree" / "here");
  // From inside sub, ".." names the tree, so this loop is two levels deep rather than one.
  fs::create_directory_symlink("..", local / "tree" / "sub" / "up");
  fs::create_directory_symlink(local / "tree" / "sub", local / "tree" / "twin");  // a second way in, no loop itself

  const auto r = Run({"put", (local / "tree").string(), "/Backup"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "⚠️  Failed processing 'here': link loop: '")) << r.out;
  EXPECT_TRUE(Has(r.out, "⚠️  Failed processing 'up': link loop: '")) << r.out;
  // Three failures are counted: here, sub/up, and twin/up, which is reached again through twin and
  // still resolves to the tree.
  EXPECT_TRUE(r.out.ends_with("⚠️  Finished with 3 failed item(s).\n")) << r.out;  // twin/up too
  const fs::path up = emu->Root() / "Backup" / "tree";
  EXPECT_EQ(ReadAll(up / "a.txt"), "alpha");
  EXPECT_EQ(ReadAll(up / "sub" / "b.txt"), "bravo");
  // twin is not a loop, so it is uploaded as an ordinary folder holding a second copy of sub's
  // content.
  EXPECT_EQ(ReadAll(up / "twin" / "b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(up / "here"));
  EXPECT_FALSE(fs::exists(up / "sub" / "up"));
  EXPECT_FALSE(fs::exists(up / "twin" / "up"));
}

// Each name in the map carries a bookkeeping suffix but has content that does not fit that form,
// so it must travel as a plain file in both directions.
TEST_F(OpsTest, FilesThatOnlyLookLikeBookkeepingAreOrdinaryFiles) {
  fs::create_directories(emu->Root() / "Backup");
  const fs::path tree = local / "look";
  WriteAll(tree / "b.txt", "bravo");
  // The user's own files, named like ours but not written by this program.
  const std::map<std::string, std::string> mine = {
      {".b.txt.hvupload", "my notes about b\n"},
      {".c.txt.hvdownload", "half of c, or so I say"},
      {".c.txt.hvdownload.info", "{\"not\": \"a record\"}"},
      {".z.hvupload", "abc\nnot json"},
      {".w.txt.hvupload", "remember"},  // one word, no line end: still no upload identifier
  };
  // The map's keys are already sorted, so the loop below writes and later checks them in a fixed
  // order.
  for (const auto& [name, data] : mine) WriteAll(tree / name, data);
  // w.txt sits beside .w.txt.hvupload, just as b.txt sits beside .b.txt.hvupload. A matching data
  // file alone must not turn the marker into bookkeeping.
  WriteAll(tree / "w.txt", "whiskey");
  // And real bookkeeping of an interrupted run, which stays out of the upload.
  WriteAll(tree / ".d.txt.hvupload", "up-123\n[\"f\",\"d.txt\",5,\"2024-01-01T00:00:00.000Z\"]");
  WriteAll(tree / ".e.bin.hvdownload", "part");
  // A partial download paired with an info object that carries the hvdownload key, which is the
  // shape the user's .c.txt pair above lacks.
  WriteAll(tree / ".e.bin.hvdownload.info", "{\"hvdownload\":1,\"id\":\"x\",\"size\":9,\"modified\":\"t\"}\n");

  const auto up = Run({"put", tree.string(), "/Backup"});
  ASSERT_EQ(up.status, 0) << up.out;
  const fs::path remote = emu->Root() / "Backup" / "look";
  for (const auto& [name, data] : mine) {
    EXPECT_EQ(ReadAll(remote / name), data) << name;
    // Both checks hold for each file: the remote copy matches byte for byte, and the upload
    // neither removed nor rewrote the local one.
    EXPECT_EQ(ReadAll(tree / name), data) << name << " must stay as the user left it";
  }
  for (const char* ours : {".d.txt.hvupload", ".e.bin.hvdownload", ".e.bin.hvdownload.info"})
    EXPECT_FALSE(fs::exists(remote / ours)) << ours;
  EXPECT_EQ(ReadAll(remote / "b.txt"), "bravo");

  // Downloading the tree brings every one of the user's files back.
  const auto down = Run({"get", "/Backup/look", (scratch / "back").string()});
  ASSERT_EQ(down.status, 0) << down.out;
  // The round trip restores every file in the map under back/look, the folder name taken from the
  // remote path.
  for (const auto& [name, data] : mine) EXPECT_EQ(ReadAll(scratch / "back" / "look" / name), data) << name;
  EXPECT_EQ(ReadAll(scratch / "back" / "look" / "b.txt"), "bravo");
}

TEST_F(OpsTest, PutShowsControlCharactersInLocalNamesEscaped) {
  fs::create_directories(emu->Root() / "Backup");
  // ESC and BEL bracket a sequence that a terminal would act on if it were printed raw.
  const std::string evil = "ev\x1b]0;owned\x07il";
  WriteAll(local / ("d" + evil) / ("f" + evil), "x");
  // A link to a path that does not exist cannot be uploaded. It gives the run a failed item with
  // an escaped name, which is why the status is 1.
  fs::create_symlink(local / "nowhere", local / ("d" + evil) / ("g" + evil));
  const auto r = Run({"put", (local / ("d" + evil)).string(), "/Backup"});
  EXPECT_EQ(r.status, 1) << r.out;
  // Neither control byte may appear anywhere on standard output, raw.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  // Each control byte is shown as a backslash, "x" and two hex digits, in the folder line and the
  // file line alike.
  EXPECT_TRUE(Has(r.out, "📂 Creating remote folder: dev\\x1b]0;owned\\x07il...\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "🚀 Starting upload: fev\\x1b]0;owned\\x07il (1 B)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "⚠️  Failed processing 'gev\\x1b]0;owned\\x07il': ")) << r.out;
}

TEST_F(OpsTest, CatWritesTheFileAloneToStandardOutput) {
  // The file is 300001 bytes, three times the 100000-byte cut below, so any cut falls in the
  // middle.
  const std::string data = std::string(300000, 'c') + "\n";
  WriteAll(emu->Root() / "Home" / "c.txt", data);
  const auto whole = Run({"cat", "/Home/c.txt"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out, data);
  // A successful cat writes nothing to standard error, so standard output holds the file and
  // nothing else.
  EXPECT_EQ(whole.err, "");

  const auto missing = Run({"cat", "/Home/none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Even the failure message goes to standard error, leaving standard output empty.
  EXPECT_TRUE(missing.err.starts_with("❌ Could not find file.\n   Cause: ")) << missing.err;

  // Cut in the middle and continued: the retry notice is no part of the file.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"cutResponseAfter", 100000}});
  const auto continued = Run({"cat", "/Home/c.txt", "--retries", "4"});
  EXPECT_EQ(continued.status, 0);
  EXPECT_EQ(continued.out, data);
  EXPECT_NE(continued.err.find("Retrying"), std::string::npos) << continued.err;

  // Cut with no retries: the bytes that came, and nothing else, on standard output.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"cutResponseAfter", 100000}});
  const auto cut = Run({"cat", "/Home/c.txt", "--retries", "0"});
  EXPECT_EQ(cut.status, 1);
  // Without retries, what arrived must be a prefix of the file, and no longer than the cut.
  EXPECT_TRUE(cut.out.size() <= 100000 && data.starts_with(cut.out)) << cut.out.size();
  EXPECT_TRUE(cut.err.starts_with("❌ Could not download file.\n   Cause: ")) << cut.err;
}

// A standard output whose flush fails, and that throws once it has gone bad:
// an exception out of the middle of cat.
struct FlushFails : std::stringbuf {
  // A return of -1 from sync makes the stream's flush set badbit. Because the test stream turns
  // badbit into exceptions, that flush throws std::ios_base::failure.
  int sync() override { return -1; }
};

TEST_F(OpsTest, CatReportsAnUnexpectedErrorOnStandardErrorToo) {
  WriteAll(emu->Root() / "Home" / "c.txt", "content");
  FlushFails buf;
  std::ostream out(&buf);
  out.exceptions(std::ios::badbit);
  std::ostringstream err;
  // Run is not used here, so it cannot reset the failure flag; it is cleared by hand before the
  // direct cli::Run call.
  util::ResetFailed();
  {
    console::Capture cap(&out, &err);
    try {
      cli::Run({"cat", "/Home/c.txt", "--no-log"});
    } catch (const std::ios_base::failure&) {
      // The run's own last flush of standard output meets the broken stream again.
    }
  }
  EXPECT_TRUE(util::Failed());
  // No file byte may reach the broken stream.
  EXPECT_EQ(buf.str(), "");
  EXPECT_TRUE(err.str().starts_with("❌ Unexpected error.\n   Cause: ")) << err.str();
}

TEST_F(OpsTest, GetNeverEntersALocalLinkThatHasAFoldersName) {
  WriteAll(emu->Root() / "Home" / "tree" / "sub" / "x.txt", "x");
  WriteAll(emu->Root() / "Home" / "tree" / "y.txt", "y");
  fs::create_directories(local / "outside");
  fs::create_directories(local / "dest" / "tree");
  fs::create_directories(local / "top");
  // Below the top, and the top itself.
  fs::create_directory_symlink(local / "outside", local / "dest" / "tree" / "sub");
  fs::create_directory_symlink(local / "outside", local / "top" / "tree");
  // The loop runs once at the fixture's one transfer and once with four, so the parallel path
  // meets the same links.
  for (const bool four : {false, true}) {
    SCOPED_TRACE(four);
    std::vector<std::string> below = {"get", "/Home/tree", (local / "dest").string(), "-f"};
    std::vector<std::string> top = {"get", "/Home/tree", (local / "top").string(), "-f"};
    if (four) {
      below.insert(below.end(), {"--transfers", "4"});
      top.insert(top.end(), {"--transfers", "4"});
    }
    const auto r = Run(below);
    EXPECT_EQ(r.status, 1) << r.out;
    // A link below the top costs only that item. y.txt still arrives, and the status is 1.
    EXPECT_TRUE(Has(r.out, "⚠️  Could not download 'sub': a link on the local side; not entered\n")) << r.out;
    EXPECT_EQ(ReadAll(local / "dest" / "tree" / "y.txt"), "y");
    const auto t = Run(top);
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_TRUE(Has(t.out, "❌ Download failed.\n")) << t.out;
    // When the destination folder itself is a link, the whole download fails, and the cause goes
    // to standard error alone.
    EXPECT_EQ(t.err, "   Cause: a link on the local side; not entered\n");
    // The target of both links stays empty: nothing is ever written through them.
    EXPECT_TRUE(fs::is_empty(local / "outside"));
  }
}

TEST_F(OpsTest, MkdirThroughAFileFails) {
  WriteAll(emu->Root() / "Home" / "file.txt", "f");
  // Both the file's own path and a path below it must fail on the same file, naming it in the
  // cause.
  for (const char* path : {"/Home/file.txt", "/Home/file.txt/sub"}) {
    SCOPED_TRACE(path);
    const auto r = Run({"mkdir", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "❌ Could not create folder.\n");
    EXPECT_EQ(r.err, "   Cause: '/Home/file.txt' is a file\n");
    // The count covers only this run, since Run clears the journal first. Zero means the check
    // happens before any folder is created.
    EXPECT_EQ(Count("POST"), 0);
  }
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "file.txt"), "f");
}

TEST_F(OpsTest, MvThatOnlyChangesLetterCaseRenames) {
  WriteAll(emu->Root() / "Home" / "r.txt", "r");
  WriteAll(emu->Root() / "Home" / "t" / "in.txt", "in");
  // Each move changes only the letter case, one for a file and one for a folder. Both are forced
  // with -f.
  for (const auto& [from, to] : {std::pair{"/Home/r.txt", "/Home/R.txt"}, std::pair{"/Home/t", "/Home/T"}}) {
    SCOPED_TRACE(from);
    const auto r = Run({"mv", from, to, "-f"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string("✅ Moved '") + fs::path(from).filename().string() + "' -> '" + to + "'\n");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(emu->Root() / "Home")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the new names remain, so each object was renamed rather than copied beside its old name.
  EXPECT_EQ(names, (std::vector<std::string>{"R.txt", "T"}));
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "T" / "in.txt"), "in");
}

TEST_F(OpsTest, LsOfAServiceThatNeverAnswersSaysSo) {
  emu->AddFault({{"path", "/api/v4.3/settings/rootfolders"}, {"neverAnswer", true}});
  // One silence, not retried: the cause must name the silence itself.
  const auto r = Run({"--retries", "0", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Could not fetch root folders.\n");
  EXPECT_NE(r.err.find("the service did not answer in time"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hv::opstest
