// sync in process against a private hvemu: the requests of its plan, names
// from the service that cannot be local ones, and names that are a file on
// one side and a folder on the other.
#include "fixture.h"

#include <algorithm>
#include <expected>
#include <sstream>
#include <stop_token>

#include "ops/sync.h"

namespace hv::opstest {
namespace {

using std::chrono::seconds;

class SyncTest : public OpsTest {
 protected:
  // Every request but the GETs, as "METHOD path".
  std::vector<std::string> Changing() {
    auto all = Requests();
    std::erase_if(all, [](const std::string& r) { return r.starts_with("GET "); });
    return all;
  }
};

TEST_F(SyncTest, ThePlanAsksOnlyForWhatDiffers) {
  const auto t = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  for (const char* rel : {"same.txt", "d/same.txt", "d/older.txt", "d/size.txt"}) {
    WriteAll(local / rel, "abc");
    WriteAll(emu->Root() / "Tree" / rel, "abc");
    SetTime(local / rel, t);
    SetTime(emu->Root() / "Tree" / rel, t);
  }
  SetTime(local / "d" / "older.txt", t - seconds(3600));
  WriteAll(emu->Root() / "Tree" / "d" / "size.txt", "abcd");
  SetTime(emu->Root() / "Tree" / "d" / "size.txt", t);
  WriteAll(local / "new" / "n.txt", "n");
  WriteAll(emu->Root() / "Tree" / "gone" / "deep" / "g.txt", "g");
  const std::string goneId = emu->IdOf("/Tree/gone");

  // Four at once: the plan decides the same files as one at a time would.
  auto r = Run({"sync", "put", local.string(), "/Tree", "--delete", "--transfers", "4"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("✅ Sync complete: 3 sent, 2 unchanged, 1 deleted, 0 failed (7 B).\n")) << r.out;
  auto changing = Changing();
  std::sort(changing.begin(), changing.end());
  EXPECT_EQ(changing, (std::vector<std::string>{"DELETE /files/" + goneId, "POST /files", "POST /upload/resumable",
                                                "POST /upload/resumable", "POST /upload/resumable",
                                                "PUT /upload/resumable", "PUT /upload/resumable",
                                                "PUT /upload/resumable"}))
      << r.out;
  // The folder gone/ is one object: its content was never listed.
  EXPECT_EQ(Listings(), 2);  // the top and d; new/ was made, gone/ deleted unseen
  EXPECT_EQ(ReadAll(emu->Root() / "Tree" / "d" / "size.txt"), "abc");
  EXPECT_FALSE(fs::exists(emu->Root() / "Tree" / "gone"));

  // Nothing left to do: the listings, and nothing else.
  r = Run({"sync", "put", local.string(), "/Tree", "--delete"});
  EXPECT_EQ(r.out, "🔄 Syncing '" + local.string() + "' -> '/Tree'...\n"
                   "✅ Sync complete: 0 sent, 5 unchanged, 0 deleted, 0 failed (0 B).\n");
  EXPECT_EQ(Changing(), std::vector<std::string>{});
  EXPECT_EQ(Listings(), 3);
}

TEST_F(SyncTest, RemoteNamesThatCannotBeLocalOnesAreFailedItemsAndDeleteNothing) {
  WriteAll(emu->Root() / "Tree" / "ok.txt", "ok");
  emu->Inject("/Tree", "..", "escaped?");
  emu->Inject("/Tree", "a\\b", "x");
  const auto dots = emu->Inject("/Tree", "..", "", true);
  emu->Inject("", "inner.txt", "deeper escape", false, dots.at("id").get<std::string>());
  WriteAll(local / "mirror" / "extra.txt", "keep me");

  auto r = Run({"sync", "get", "/Tree", (local / "mirror").string(), "--delete"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("❌ Nothing deleted: "), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(local / "mirror" / "ok.txt"), "ok");
  EXPECT_EQ(ReadAll(local / "mirror" / "extra.txt"), "keep me");
  // Nothing was written beside or above the destination.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"mirror"});
  names.clear();
  for (const auto& e : fs::directory_iterator(local / "mirror")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"extra.txt", "ok.txt"}));
}

TEST_F(SyncTest, AFileAgainstAFolderIsAFailedItemEitherWay) {
  WriteAll(local / "kind", "a file here");
  WriteAll(emu->Root() / "Tree" / "kind" / "in.txt", "a folder there");
  fs::create_directories(local / "other");
  WriteAll(emu->Root() / "Tree" / "other", "a file there");
  for (const char* direction : {"put", "get"}) {
    const bool put = std::string(direction) == "put";
    auto r = put ? Run({"sync", "put", local.string(), "/Tree", "--delete"})
                 : Run({"sync", "get", "/Tree", local.string(), "--delete"});
    EXPECT_EQ(r.status, 1) << direction;
    EXPECT_TRUE(r.out.ends_with("❌ Nothing deleted: 2 item(s) failed.\n"
                                "✅ Sync complete: 0 sent, 0 unchanged, 0 deleted, 2 failed (0 B).\n"))
        << r.out;
    EXPECT_EQ(Changing(), std::vector<std::string>{}) << direction;
    EXPECT_EQ(ReadAll(local / "kind"), "a file here");
    EXPECT_EQ(ReadAll(emu->Root() / "Tree" / "kind" / "in.txt"), "a folder there");
    EXPECT_TRUE(fs::is_directory(local / "other"));
  }
}

// Ctrl+C while extras are deleted: the deletions stop there and say so.
TEST_F(SyncTest, AStopBetweenDeletionsEndsThemAndSaysSo) {
  WriteAll(local / "a.txt", "a");
  for (const char* extra : {"x1", "x2", "x3"}) WriteAll(emu->Root() / "Tree" / extra, "x");
  // The stop comes with the first deletion's line, as a Ctrl+C right after it would.
  std::stop_source stop;
  struct StopAtFirstDeletion : std::stringbuf {
    std::stop_source& stop;
    explicit StopAtFirstDeletion(std::stop_source& s) : stop(s) {}
    int sync() override {
      if (str().find("Deleted: ") != std::string::npos) stop.request_stop();
      return 0;
    }
  } buffer(stop);
  std::ostream out(&buffer);
  ops::SyncOptions options;
  options.deleteExtras = true;
  options.transfer.stop = stop.get_token();
  emu->ClearJournal();
  std::expected<ops::SyncSummary, ops::SyncError> summary;
  {
    console::Capture cap(&out);
    summary = ops::RunSync(api, token, local, "/Tree", options);
  }
  ASSERT_TRUE(summary.has_value()) << buffer.str();
  EXPECT_EQ(summary->deleted, 1);
  EXPECT_EQ(summary->refused, "Deletions stopped: the sync was interrupted after 1 of 3.");
  EXPECT_TRUE(buffer.str().ends_with("🗑️  Deleted: x1\n"
                                     "❌ Deletions stopped: the sync was interrupted after 1 of 3.\n"
                                     "📌 Not in the source, kept: x2\n"
                                     "📌 Not in the source, kept: x3\n"))
      << buffer.str();
  EXPECT_EQ(Count("DELETE "), 1);
  EXPECT_TRUE(fs::exists(emu->Root() / "Tree" / "x2"));
  EXPECT_TRUE(fs::exists(emu->Root() / "Tree" / "x3"));
}

}  // namespace
}  // namespace hv::opstest
