// File locks, injected faults and the request journal.
#include <thread>

#include "api_client.h"

namespace hvemu_test {
namespace {

class Service : public ::testing::Test {
 protected:
  // Runs after emu and api exist, so the running emulator is expected to see files written into
  // its root.
  void SetUp() override { WriteFile(emu.Root() / "Home" / "doc.txt", "text"); }
  // Declared before api, which mints its token and connects during construction.
  hv::test::Emu emu;
  Client api{emu};
};

TEST_F(Service, LockLifecycle) {
  auto fileId = api.IdOf("/Home/doc.txt");
  // No lock exists yet; GetJson checks that the expected 404 comes back.
  api.GetJson(kApi + "/filelocks/" + fileId, 404);

  // The lock is created with an owner and an expire time in this format.
  auto made = api.Post(kApi + "/filelocks/" + fileId, {{"expire", "2030-01-01T00:00:00.000Z"}, {"owner", "alice@host"}});
  ASSERT_EQ(made->status, 201) << made->body;
  auto lock = json::parse(made->body);
  std::string lockId = lock["lockId"];
  EXPECT_FALSE(lockId.empty());
  EXPECT_EQ(lock["fileId"], fileId);
  EXPECT_EQ(lock["owner"], "alice@host");
  EXPECT_TRUE(lock.contains("created"));
  EXPECT_TRUE(lock.contains("expire"));

  auto held = api.GetJson(kApi + "/filelocks/" + fileId);
  EXPECT_EQ(held["owner"], "alice@host");
  // A second owner is refused with 409, and the reply names the current holder.
  auto clash = api.Post(kApi + "/filelocks/" + fileId, {{"expire", ""}, {"owner", "bob"}});
  EXPECT_EQ(clash->status, 409);
  EXPECT_NE(clash->body.find("alice@host"), std::string::npos) << clash->body;

  // A PUT to the lock's own id is accepted; the same PUT with a wrong lock id is 404.
  EXPECT_EQ(api.Put(kApi + "/filelocks/" + fileId + "/" + lockId, "", {})->status, 200);
  EXPECT_EQ(api.Put(kApi + "/filelocks/" + fileId + "/wrong", "", {})->status, 404);
  EXPECT_EQ(api.Delete(kApi + "/filelocks/" + fileId + "/wrong")->status, 404);
  // Deleting with the right id gives 204, and afterwards the file has no lock again.
  EXPECT_EQ(api.Delete(kApi + "/filelocks/" + fileId + "/" + lockId)->status, 204);
  api.GetJson(kApi + "/filelocks/" + fileId, 404);
  EXPECT_EQ(api.Post(kApi + "/filelocks/unknown", {{"expire", ""}, {"owner", "x"}})->status, 404);
  // Only the missing owner sets this body apart from those accepted above, so owner is required.
  EXPECT_EQ(api.Post(kApi + "/filelocks/" + fileId, {{"expire", ""}})->status, 400);
}

TEST_F(Service, StatusFaultHitsTheNthMatchingRequestOnly) {
  // The fault matches GETs under /api/v4.3/settings/ by wildcard and fires only on the second
  // match.
  emu.AddFault({{"method", "GET"}, {"path", "/api/v4.3/settings/*"}, {"nth", 2}, {"status", 503}, {"body", "busy"}});
  auto url = kApi + "/settings/rootfolders";
  EXPECT_EQ(api.Get(url)->status, 200);
  EXPECT_EQ(api.Get(kApi + "/account/storage")->status, 200) << "does not match, does not count";
  auto hit = api.Get(url);
  EXPECT_EQ(hit->status, 503);
  EXPECT_EQ(hit->body, "busy");
  // The third matching request succeeds, so the fault is spent.
  EXPECT_EQ(api.Get(url)->status, 200);

  // A faulted create does not happen.
  emu.AddFault({{"method", "POST"}, {"path", "/api/v4.3/files"}, {"status", 500}});
  // The parentID comes from a GET, which the POST fault does not match.
  EXPECT_EQ(api.Post(kApi + "/files", {{"name", "X"}, {"parentID", api.IdOf("/Home")}})->status, 500);
  EXPECT_FALSE(std::filesystem::exists(emu.Root() / "Home" / "X"));

  // A fault on a streamed upload leaves the connection usable for the next request.
  emu.AddFault({{"method", "PUT"}, {"status", 500}});
  // The fault has no path and matches any PUT; the upload id here was never created.
  EXPECT_EQ(api.Put(kApi + "/upload/resumable?uploadid=abc", std::string(100000, 'x'), {{"Content-Range", "bytes 0-99999/100000"}})
                ->status,
            500);
  EXPECT_EQ(api.Get(url)->status, 200);
}

TEST_F(Service, ReplyFaultsShapeJsonRepliesToo) {
  auto url = kApi + "/files?path=%2FHome%2Fdoc.txt";
  // The unfaulted body, to compare with the reply sent without Content-Length.
  auto whole = api.Get(url)->body;
  emu.AddFault({{"path", "/api/v4.3/files"}, {"omitContentLength", true}});
  auto noLength = api.Get(url);
  ASSERT_TRUE(noLength);
  EXPECT_FALSE(noLength->has_header("Content-Length"));
  EXPECT_EQ(noLength->body, whole);

  // A fresh connection before each following fault, because these replies may leave the old
  // connection unusable.
  api.Reconnect();
  emu.AddFault({{"path", "/api/v4.3/files"}, {"cutResponseAfter", 10}});
  // The reply is cut after 10 bytes, so httplib reports a failed request and Result converts to
  // false.
  EXPECT_FALSE(api.Get(url));

  api.Reconnect();
  emu.AddFault({{"path", "/api/v4.3/files"}, {"delayMs", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api.Get(url)->status, 200);
  // The reply takes at least the injected delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // Dropping the Range header of a 308.
  auto up = api.Post(kApi + "/upload/resumable",
                     {{"filename", "u"}, {"parentId", api.IdOf("/Home")}, {"fileSize", 10}, {"conflictHandling", 1}});
  // The upload announces 10 bytes, and only bytes 0 to 4 are sent, so it stays incomplete with a
  // 308.
  std::string id = json::parse(up->body)["uploadId"];
  ASSERT_EQ(api.Put(kApi + "/upload/resumable?uploadid=" + id, "12345", {{"Content-Range", "bytes 0-4/10"}})->status, 308);
  emu.AddFault({{"method", "PUT"}, {"dropRangeHeader", true}});
  auto probe = api.Put(kApi + "/upload/resumable?uploadid=" + id, "", {{"Content-Range", "bytes */10"}});
  EXPECT_EQ(probe->status, 308);
  EXPECT_FALSE(probe->has_header("Range"));
}

TEST_F(Service, JournalRecordsRequestsExactlyAsSent) {
  emu.ClearJournal();
  // Kept raw, with %2F and +, because URL encoding is off and the journal must hold the query as
  // sent.
  auto query = "pageIndex=0&pageSize=1000&path=%2FHome&sortExpression=name+asc";
  api.Get(kApi + "/files/contents?" + std::string(query), {{"Accept", "application/json"}});
  api.Post(kApi + "/files", {{"name", "N"}, {"parentID", api.IdOf("/Home")}});
  auto journal = emu.Journal();
  // Three entries: IdOf's GET runs while the POST body is built, so it is entry 1, before the POST
  // itself.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["method"], "GET");
  EXPECT_EQ(journal[0]["path"], "/api/v4.3/files/contents");
  EXPECT_EQ(journal[0]["query"], query);
  EXPECT_EQ(journal[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(journal[0]["headers"]["Authorization"], "Bearer " + api.Token());
  EXPECT_EQ(journal[0]["status"], 200);
  EXPECT_EQ(journal[2]["method"], "POST");
  auto body = json::parse(journal[2]["body"].get<std::string>());
  EXPECT_EQ(body["name"], "N");
  // bodySize is the length of the recorded body.
  EXPECT_EQ(journal[2]["bodySize"], journal[2]["body"].get<std::string>().size());
  EXPECT_EQ(journal[2]["status"], 201);

  emu.ClearJournal();
  EXPECT_TRUE(emu.Journal().empty());
  // A fault with nth 0, or a fault spec that is not an object, is refused by throwing.
  EXPECT_THROW(emu.AddFault({{"nth", 0}}), std::runtime_error);
  EXPECT_THROW(emu.AddFault(json::array({1})), std::runtime_error);
}

}  // namespace
}  // namespace hvemu_test
