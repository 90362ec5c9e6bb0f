// put, get and cp of whole trees: what arrives, what is asked, what fails, and
// what the service is asked to do.
#include <algorithm>

#include "fixture.h"
#include "ops/copy.h"
#include "api/client.h"

namespace hv::opstest {
namespace {

// The source tree holds two readable files, a broken link, a plain hidden file and a hidden file
// ending in .hvupload; the run is expected to upload what it can and still end with status 1.
TEST_F(OpsTest, PutOfATreeWithAnUnreadableEntryUploadsTheRestAndCountsTheFailure) {
  fs::create_directories(emu->Root() / "Backup");
  WriteAll(local / "tree" / "a.txt", "alpha");
  WriteAll(local / "tree" / "sub" / "b.txt", std::string(3000, 'b'));
  // The link points at a path that is never created, so reading it fails; this is the single
  // failed item the summary counts.
  fs::create_symlink(local / "nowhere", local / "tree" / "sub" / "broken");
  WriteAll(local / "tree" / ".keep", "hidden files go too");
  // Unlike the plain hidden file, this one is checked below to be absent from the service after
  // the upload.
  WriteAll(local / "tree" / ".a.txt.hvupload", "up-1\n[\"f\",\"a.txt\",5,\"2024-01-01T00:00:00.000Z\"]");

  const auto r = Run({"put", (local / "tree").string(), "/Backup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "tree" / "a.txt"), "alpha");
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "tree" / "sub" / "b.txt"), std::string(3000, 'b'));
  EXPECT_TRUE(fs::exists(emu->Root() / "Backup" / "tree" / ".keep"));
  EXPECT_FALSE(fs::exists(emu->Root() / "Backup" / "tree" / ".a.txt.hvupload"));
  EXPECT_TRUE(Has(r.out, "⚠️  Failed processing 'broken': could not read local path '")) << r.out;
  // The failure summary must be the very last output, and no success line may appear once any item
  // has failed.
  EXPECT_TRUE(r.out.ends_with("⚠️  Finished with 1 failed item(s).\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "✅ Done!")) << r.out;
}

TEST_F(OpsTest, PutOfTheCurrentFolderUsesItsRealName) {
  fs::create_directories(emu->Root() / "Backup");
  WriteAll(local / "Project" / "a.txt", "a");
  // The working directory is switched so that "." resolves to Project, and it is restored right
  // after Run, before the checks.
  const fs::path before = fs::current_path();
  fs::current_path(local / "Project");
  const auto r = Run({"put", ".", "/Backup"});
  fs::current_path(before);
  EXPECT_EQ(r.status, 0) << r.out;
  // The remote folder is named after the resolved folder, Project, and not after the literal ".".
  EXPECT_TRUE(Has(r.out, "📂 Creating remote folder: Project...\n")) << r.out;
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "Project" / "a.txt"), "a");
}

TEST_F(OpsTest, PutListsEachDestinationFolderOnceAndAsksBeforeReplacing) {
  fs::create_directories(emu->Root() / "Backup");
  // Thirty files of 1 KiB each, so each needs one upload start and one chunk.
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) WriteAll(local / "many" / ("f" + std::to_string(i)), std::string(1024, 'x'));

  auto first = Run({"put", (local / "many").string(), "/Backup"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(first.out.ends_with("✅ Done!\n"));
  EXPECT_FALSE(Has(first.out, "already exists"));
  // Per file a start and one chunk; per folder its creation and one listing.
  EXPECT_EQ(Listings(), 1) << "one listing of the new folder";
  EXPECT_EQ(Count("POST /upload/resumable"), kFiles);
  // Upper bound worked out: 2 × 30 = 60 file requests, plus at most 4 for creating, listing and
  // finding folders, gives 64.
  EXPECT_LE(static_cast<int>(Requests().size()), 2 * kFiles + 4);

  // Again, answering "a" at the first clash: one question, every file replaced.
  WriteAll(local / "many" / "f0", "changed");
  // The answer "a" is fed as standard input, so the first clash settles every later one.
  auto again = Run({"put", (local / "many").string(), "/Backup"}, "a\n");
  ASSERT_EQ(again.status, 0) << again.out;
  // The prompt text contains exactly one '?', so a count of 1 means the question was printed once
  // for all 30 clashes.
  auto questions = std::count_if(again.out.begin(), again.out.end(), [](char c) { return c == '?'; });
  EXPECT_EQ(questions, 1) << again.out;
  EXPECT_TRUE(Has(again.out, "⚠️  'f0' already exists.\n   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit "
                             "[default: no]:    Context: Overwriting ALL future conflicts.\n"))
      << again.out;
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "many" / "f0"), "changed");
  // All 30 files are uploaded again, though only f0 was asked about.
  EXPECT_EQ(Count("POST /upload/resumable"), kFiles);
  EXPECT_EQ(Listings(), 1);

  // And once more with an empty answer: skipped, nothing sent for it.
  WriteAll(local / "one.txt", "1");
  WriteAll(emu->Root() / "Backup" / "one.txt", "old");
  // An empty line takes the prompt's default, which is no.
  auto skipped = Run({"put", (local / "one.txt").string(), "/Backup"}, "\n");
  EXPECT_EQ(skipped.status, 0);
  EXPECT_TRUE(Has(skipped.out, "Skipping 'one.txt'\n✅ Done!\n")) << skipped.out;
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "one.txt"), "old");
}

TEST_F(OpsTest, GetOfATreeIntoAMissingFolderRefusesUnsafeNames) {
  WriteAll(emu->Root() / "Home" / "Docs" / "a.txt", "hello");
  WriteAll(emu->Root() / "Home" / "Docs" / "deep" / "b.bin", std::string(70000, 'b'));
  // A backslash is allowed in a name on the service's side, but it must be refused when the file
  // is written locally.
  WriteAll(emu->Root() / "Home" / "Docs" / "a\\b", "sneaky");  // a legal name on the service's disk

  const fs::path dest = local / "x" / "y";
  // Neither x nor y exists yet, so the download creates both.
  const auto r = Run({"get", "/Home/Docs", dest.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ReadAll(dest / "Docs" / "a.txt"), "hello");
  EXPECT_EQ(ReadAll(dest / "Docs" / "deep" / "b.bin"), std::string(70000, 'b'));
  EXPECT_TRUE(Has(r.out, "⚠️  Could not download 'a\\b': unsafe name")) << r.out;
  EXPECT_TRUE(r.out.ends_with("⚠️  Finished with 1 failed item(s).\n")) << r.out;
  // One request per file, one listing per folder.
  EXPECT_EQ(Count("GET /download/files/"), 2);
  // Docs and deep are each listed once.
  EXPECT_EQ(Listings(), 2);
  // Nothing but the tree itself was written.
  std::vector<std::string> written;
  // The whole local tree is walked to show that no file for the refused name and no partial file
  // was left behind.
  for (const auto& e : fs::recursive_directory_iterator(local)) written.push_back(fs::relative(e.path(), local));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"x", "x/y", "x/y/Docs", "x/y/Docs/a.txt", "x/y/Docs/deep",
                                               "x/y/Docs/deep/b.bin"}));
}

TEST_F(OpsTest, GetOverAnExistingFileAsksAndKeepsItOnNo) {
  WriteAll(emu->Root() / "Home" / "a.txt", "remote bytes");
  WriteAll(local / "a.txt", "mine");  // shorter: must not be continued by a range
  auto no = Run({"get", "/Home/a.txt", local.string()}, "n\n");
  EXPECT_EQ(no.status, 0);
  EXPECT_TRUE(Has(no.out, "Skipping 'a.txt'\n✅ Download complete!\n")) << no.out;
  EXPECT_EQ(ReadAll(local / "a.txt"), "mine");
  // A yes replaces the file whole, so the result is the remote text and not the old bytes with the
  // remainder appended.
  auto yes = Run({"get", "/Home/a.txt", local.string()}, "y\n");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_EQ(ReadAll(local / "a.txt"), "remote bytes");
}

TEST_F(OpsTest, GetOntoALocalFolderOfTheSameNameFailsAtOnceAndLeavesNothing) {
  WriteAll(emu->Root() / "Home" / "a.txt", std::string(100000, 'r'));
  WriteAll(emu->Root() / "Home" / "t" / "a.txt", "in a tree");
  WriteAll(emu->Root() / "Home" / "t" / "b.txt", "b");
  // A non-empty local folder named a.txt blocks the single-file download.
  fs::create_directories(local / "a.txt" / "mine");
  fs::create_directories(local / "t" / "a.txt");
  // Even with "y" queued, the run fails before asking and before any download request is made.
  const auto one = Run({"get", "/Home/a.txt", local.string()}, "y\n");
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(one.out.ends_with("❌ Download failed.\n")) << one.out;
  EXPECT_FALSE(Has(one.out, "Overwrite?")) << one.out;
  EXPECT_EQ(Count("GET /download/"), 0);
  // In the tree, t/a.txt is a local folder, so only t/b.txt may download while t/a.txt fails.
  const auto tree = Run({"get", "/Home/t", local.string()}, "y\n");
  EXPECT_EQ(tree.status, 1);
  EXPECT_TRUE(Has(tree.out, "⚠️  Could not download 'a.txt': a local folder has the name '")) << tree.out;
  EXPECT_EQ(ReadAll(local / "t" / "b.txt"), "b");
  EXPECT_EQ(Count("GET /download/"), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(local)) left.push_back(fs::relative(e.path(), local).string());
  std::sort(left.begin(), left.end());
  // Both blocking folders are left as they were, and nothing extra was written.
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "a.txt/mine", "t", "t/a.txt", "t/b.txt"}));
}

// The copy body the service received for each copy request.
std::vector<Json> CopyBodies(const Json& journal) {
  std::vector<Json> out;
  for (const auto& e : journal) {
    // Only journal entries whose path ends in "/copy" are kept; each stored body is JSON text and
    // is parsed here.
    if (e.at("path").get<std::string>().ends_with("/copy")) out.push_back(Json::parse(e.at("body").get<std::string>()));
  }
  return out;
}

TEST_F(OpsTest, CopyOntoANameThatDiffersOnlyInCaseAsksAndReplacesOnlyAfterYes) {
  WriteAll(emu->Root() / "Home" / "new.pdf", "new");
  WriteAll(emu->Root() / "Archive" / "report.pdf", "old");
  const auto source = api::ResolveItem(api, token, "/Home/new.pdf");
  const auto archive = api::ResolveItem(api, token, "/Archive");
  ASSERT_TRUE(source && archive);

  // There are two rounds: "n" must send no copy request, and "y" must send one with mode 1.
  for (const auto& [answer, copies, mode] : {std::tuple{"n\n", 0, 0}, std::tuple{"y\n", 1, 1}}) {
    emu->ClearJournal();
    std::istringstream in(answer);
    std::ostringstream out;
    {
      // For this block, console output goes to out and answers are read from in, so the output is
      // complete before it is checked.
      console::Capture cap(&out, nullptr, &in);
      // Remembered answers are cleared so that a choice made in an earlier round cannot answer
      // this one.
      ops::ClearConflictDecisions();
      // The target differs from report.pdf only in case, yet it still counts as a clash, and the
      // call reports success even when the answer is no.
      ASSERT_TRUE(ops::CopyRecursive(api, *source, archive->Id, "REPORT.PDF", token, false));
    }
    EXPECT_TRUE(out.str().starts_with("⚠️  'REPORT.PDF' already exists.\n")) << out.str();
    const auto bodies = CopyBodies(emu->Journal());
    ASSERT_EQ(static_cast<int>(bodies.size()), copies) << answer;
    if (copies) {
      EXPECT_EQ(bodies[0].at("name"), "REPORT.PDF");
      EXPECT_EQ(bodies[0].at("mode"), mode);
      EXPECT_TRUE(Has(out.str(), "📄 Copying file: ./new.pdf -> " + archive->Id + "/REPORT.PDF (Mode: 1)\n"));
    } else {
      // After the warning's first line, the rest must be exactly the prompt, whose answer is not
      // echoed, followed by the skip line.
      EXPECT_EQ(out.str().substr(out.str().find('\n') + 1),
                "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: "
                "Skipping copy of 'REPORT.PDF'\n");
    }
  }
}

TEST_F(OpsTest, CopyOfATreeListsEachFolderOnceAndAFolderIntoItselfEnds) {
  WriteAll(emu->Root() / "Photos" / "a.jpg", "a");
  WriteAll(emu->Root() / "Photos" / "b.jpg", "b");
  WriteAll(emu->Root() / "Photos" / "Trips" / "c.jpg", "c");
  fs::create_directories(emu->Root() / "Backup");

  auto r = Run({"cp", "/Photos", "/Backup"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("✅ Copy complete!\n")) << r.out;
  EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "Photos" / "Trips" / "c.jpg"), "c");
  // Nothing existed at the destination, so every copy request is expected to carry mode 0.
  for (const auto& b : CopyBodies(emu->Journal())) EXPECT_EQ(b.at("mode"), 0);
  // Listings: the sources (Photos, Trips) and the destinations (Backup, Photos, Trips) once each.
  EXPECT_EQ(Listings(), 5) << r.out;

  // A folder copied into itself lands at Photos/Photos, and the walk must not descend into that
  // new copy.
  auto self = Run({"cp", "/Photos", "/Photos"});
  ASSERT_EQ(self.status, 0) << self.out;
  EXPECT_TRUE(fs::exists(emu->Root() / "Photos" / "Photos" / "Trips" / "c.jpg"));
  EXPECT_FALSE(fs::exists(emu->Root() / "Photos" / "Photos" / "Photos"));
}

TEST_F(OpsTest, CopyOfAFolderOntoAFileIsRefusedBeforeAnyCopying) {
  WriteAll(emu->Root() / "Photos" / "a.jpg", "a");
  WriteAll(emu->Root() / "Home" / "f.txt", "f");
  auto r = Run({"cp", "/Photos", "/Home/f.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Cannot copy a folder onto an existing file.\n");
  // The refusal happens after lookups only, so not a single POST reaches the service.
  EXPECT_EQ(Count("POST"), 0);
}

}  // namespace
}  // namespace hv::opstest
