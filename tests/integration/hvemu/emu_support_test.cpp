// The test-support library itself: start, mint, journal, restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include "emu.h"

namespace {

TEST(EmuSupport, StartsMintsAndKeepsIdentifiersAcrossRestart) {
  hv::test::Emu emu;
  // The folder is made on disk directly; the emulator is expected to find it without any API call.
  std::filesystem::create_directories(emu.Root() / "Home");
  auto token = emu.MintToken();
  auto id = emu.IdOf("/Home");

  httplib::Client cli("127.0.0.1", emu.Port());
  auto res = cli.Get("/api/v4.3/settings/rootfolders", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto journal = emu.Journal();
  // Only the HTTP request is expected in the journal, not the emulator-side MintToken and IdOf
  // calls.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/api/v4.3/settings/rootfolders");

  emu.Restart();
  EXPECT_EQ(emu.IdOf("/Home"), id);
  // A new client reads the port again after the restart.
  httplib::Client again("127.0.0.1", emu.Port());
  res = again.Get("/api/v4.3/settings/rootfolders", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "a token minted before the restart still works";
}

}  // namespace
