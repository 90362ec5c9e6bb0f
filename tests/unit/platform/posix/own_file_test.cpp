// Files of ours beside the user's: never through a link, only plain files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/own_file.h"
#include "platform/platform.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary outside OwnFile, to check contents directly; a missing file reads
// as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test starts with "victim" holding the six bytes "victim", "link" pointing at it, and
// "dangling" pointing at "absent", which does not exist.
class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("hv-own-*");
    ASSERT_TRUE(d);
    dir = *d;
    std::ofstream(dir / "victim") << "victim";
    fs::create_symlink(dir / "victim", dir / "link");
    fs::create_symlink(dir / "absent", dir / "dangling");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Every Open mode and ReadOwnFile must refuse both kinds of link; KindAt reports the name itself
// as a link rather than what it points to.
TEST_F(OwnFileTest, NoModeOpensThroughALink) {
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    for (auto mode : {OwnFile::Mode::CreateNew, OwnFile::Mode::Update, OwnFile::Mode::Read})
      EXPECT_FALSE(OwnFile::Open(dir / name, mode).has_value());
    EXPECT_FALSE(ReadOwnFile(dir / name, 100).has_value());
    EXPECT_EQ(KindAt(dir / name), EntryKind::Link);
  }
  // No mode may have created the dangling link's target, and the victim must be unchanged.
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(Read(dir / "victim"), "victim");
}

TEST_F(OwnFileTest, AHardLinkIsNeverWrittenInPlaceButReplaced) {
  // The hard link shares the victim's contents, so an in-place Update would change the victim;
  // ReplaceOwnFile writes a new file at the name instead, after which the name is no longer shared
  // and Update succeeds.
  fs::create_hard_link(dir / "victim", dir / "hard");
  EXPECT_FALSE(OwnFile::Open(dir / "hard", OwnFile::Mode::Update).has_value());
  ASSERT_TRUE(ReplaceOwnFile(dir / "hard", "mine"));
  EXPECT_EQ(Read(dir / "hard"), "mine");
  EXPECT_EQ(Read(dir / "victim"), "victim");
  EXPECT_TRUE(OwnFile::Open(dir / "hard", OwnFile::Mode::Update).has_value()) << "its own file now";
}

// Replacing removes the link itself and leaves a plain file there, never touching the victim or
// creating "absent"; a folder at the name is refused and survives.
TEST_F(OwnFileTest, ReplaceTakesTheLinkAwayAndWritesAFileOfItsOwn) {
  ASSERT_TRUE(ReplaceOwnFile(dir / "link", "mine"));
  ASSERT_TRUE(ReplaceOwnFile(dir / "dangling", "mine too"));
  EXPECT_EQ(KindAt(dir / "link"), EntryKind::File);
  EXPECT_EQ(*ReadOwnFile(dir / "link", 100), "mine");
  EXPECT_EQ(*ReadOwnFile(dir / "dangling", 100), "mine too");
  EXPECT_EQ(Read(dir / "victim"), "victim");
  EXPECT_FALSE(fs::exists(dir / "absent"));
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(ReplaceOwnFile(dir / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // The victim holds six bytes, over the limit of three, so the read is refused rather than cut
  // short.
  EXPECT_FALSE(ReadOwnFile(dir / "victim", 3).has_value()) << "larger than the limit";
}

// Opening a FIFO for reading normally waits for a writer, so a blocking Open would hang this test
// instead of failing it.
TEST_F(OwnFileTest, APipeAtTheNameIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(OwnFile::Open(dir / "pipe", OwnFile::Mode::Update).has_value());
  EXPECT_FALSE(OwnFile::Open(dir / "pipe", OwnFile::Mode::Read).has_value());
  EXPECT_EQ(KindAt(dir / "pipe"), EntryKind::Other);
}

// With six bytes, a seek to 3 leaves three to read even though the buffer holds eight; a seek to 6
// is the end, so the write appends.
TEST_F(OwnFileTest, UpdateReadsSeeksAndWrites) {
  auto f = OwnFile::Open(dir / "victim", OwnFile::Mode::Update);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Size(), 6);
  ASSERT_TRUE(f->Seek(3));
  char buf[8];
  EXPECT_EQ(*f->Read(buf, sizeof buf), 3u);
  ASSERT_TRUE(f->Seek(6));
  ASSERT_TRUE(f->Write("!", 1));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Read(dir / "victim"), "victim!");
}

// A folder reached through a directory symlink has the same identity as the real folder and
// differs from its parent.
TEST_F(OwnFileTest, FolderIdentityFollowsLinks) {
  fs::create_directory(dir / "a");
  fs::create_directory_symlink(dir / "a", dir / "b");
  EXPECT_EQ(*FolderIdentity(dir / "a"), *FolderIdentity(dir / "b"));
  EXPECT_NE(*FolderIdentity(dir / "a"), *FolderIdentity(dir));
}

// The result of SetFileTimes is ignored because only its effect on the victim is checked; the time
// point is 24*365*20 hours after the clock's epoch.
TEST_F(OwnFileTest, FileTimesOfALinkAreTheLinksOwn) {
  const auto before = FileModTime(dir / "victim");
  ASSERT_TRUE(before.has_value());
  const auto old = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 20));
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    (void)SetFileTimes(dir / name, old);
    EXPECT_EQ(*FileModTime(dir / "victim"), *before);
    EXPECT_FALSE(fs::exists(dir / "absent"));
  }
}

}  // namespace
}  // namespace hv::platform
