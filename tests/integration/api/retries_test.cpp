// Requests that may already have taken effect, against hvemu with their reply
// lost: each looks first, and is sent again only when it was not carried out.
#include <sstream>

#include "api/client.h"
#include "fixture.h"
#include "net/retry.h"
#include "util/console.h"

namespace hv::apitest {
namespace {

class LostReplyTest : public EmuTest {
 protected:
  void SetUp() override {
    EmuTest::SetUp();
    net::SetRetries(2);
    capture = std::make_unique<console::Capture>(nullptr, &err);
  }
  void TearDown() override {
    capture.reset();
    net::SetRetries(0);
    EmuTest::TearDown();
  }
  std::size_t Count(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : emu->Journal())
      if (e["method"] == method && e["path"] == path) ++n;
    return n;
  }
  std::ostringstream err;
  std::unique_ptr<console::Capture> capture;
};

TEST_F(LostReplyTest, AnEmptyFileOrLockThatWasMadeIsFoundNotMadeAgain) {
  const std::string docs = emu->IdOf("/Home/Docs");
  emu->AddFault({{"method", "POST"}, {"path", "/api/v4.3/upload"}, {"cutResponseAfter", 1}});
  ASSERT_TRUE(api::CreateEmptyFile(api, "new.txt", docs, token));
  EXPECT_EQ(Count("POST", "/api/v4.3/upload"), 1u);
  EXPECT_TRUE(fs::exists(emu->Root() / "Home" / "Docs" / "new.txt"));

  const std::string file = emu->IdOf("/Home/Docs/a.txt");
  emu->AddFault({{"method", "POST"}, {"path", "/api/v4.3/filelocks/*"}, {"cutResponseAfter", 1}});
  auto lock = api::CreateFileLock(api, token, file, "me");
  ASSERT_TRUE(lock) << lock.error().message();
  auto held = api::GetFileLock(api, token, file);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->Id, *lock);
  EXPECT_EQ(Count("POST", "/api/v4.3/filelocks/" + file), 1u);
  EXPECT_EQ(err.str(), "");  // a look is no retry
}

TEST_F(LostReplyTest, ADeleteRepeatedAfterALostReplyFindsNothingAndSucceeds) {
  const std::string file = emu->IdOf("/Home/Docs/a.txt");
  // The delete is done, but a gateway answers 502; the repeat meets a 404.
  emu->AddFault({{"method", "DELETE"}, {"path", "/api/v4.3/files/*"}, {"statusAfter", 502}, {"body", "gateway"}});
  auto done = api::DeleteObject(api, file, token);
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_EQ(Count("DELETE", "/api/v4.3/files/" + file), 2u);
  EXPECT_FALSE(fs::exists(emu->Root() / "Home" / "Docs" / "a.txt"));
  // A 404 on the first try is still a failure.
  EXPECT_FALSE(api::DeleteObject(api, file, token));
}

}  // namespace
}  // namespace hv::apitest
