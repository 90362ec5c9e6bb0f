// Resumable upload and ranged download.
#include "api_client.h"

namespace hvemu_test {
namespace {

namespace fs = std::filesystem;

class Transfer : public ::testing::Test {
 protected:
  // Every test writes under Home, so the folder must exist before IdOf("/Home") can give a parent
  // id for an upload start.
  void SetUp() override { fs::create_directories(emu.Root() / "Home"); }

  // Opens an upload session and returns its id, or an empty string when the request fails or is
  // not 200. EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from
  // void functions. conflict defaults to 1, the value the tests use to replace an existing name.
  std::string StartUpload(const std::string& name, int64_t size, int conflict = 1,
                          const std::string& modified = "2022-03-04T05:06:07.890Z") {
    auto res = api.Post(kApi + "/upload/resumable", {{"filename", name},
                                                     {"parentId", api.IdOf("/Home")},
                                                     {"fileSize", size},
                                                     {"modified", modified},
                                                     {"conflictHandling", conflict}});
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->status == 200 ? json::parse(res->body)["uploadId"].get<std::string>() : "";
  }
  // The end in the header is inclusive: 1000 bytes from 1000 of 3000 give "bytes 1000-1999/3000".
  httplib::Result Chunk(const std::string& id, const std::string& data, int64_t from, int64_t total) {
    std::string range = "bytes " + std::to_string(from) + "-" + std::to_string(from + data.size() - 1) + "/" +
                        std::to_string(total);
    return api.Put(kApi + "/upload/resumable?uploadid=" + id, data, {{"Content-Range", range}});
  }
  httplib::Result Probe(const std::string& id, int64_t total) {
    return api.Put(kApi + "/upload/resumable?uploadid=" + id, "", {{"Content-Range", "bytes */" + std::to_string(total)}});
  }

  hv::test::Emu emu;
  Client api{emu};
};

TEST_F(Transfer, ChunksAreAppendedInOrderAndRefusedOtherwise) {
  auto data = Pattern(3000);
  auto id = StartUpload("f.bin", 3000);
  auto probe = Probe(id, 3000);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 308);
  EXPECT_FALSE(probe->has_header("Range")) << "nothing arrived yet";

  auto first = Chunk(id, data.substr(0, 1000), 0, 3000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 308);
  EXPECT_EQ(first->get_header_value("Range"), "bytes=0-999");

  // With 0-999 stored, only a chunk starting at 1000 is accepted. One starting at 1500 leaves a
  // gap and one starting at 500 repeats bytes, both 416, while a total other than the session's
  // 3000 is 400.
  EXPECT_EQ(Chunk(id, data.substr(1500, 500), 1500, 3000)->status, 416);  // gap
  EXPECT_EQ(Chunk(id, data.substr(500, 1000), 500, 3000)->status, 416);   // overlap
  EXPECT_EQ(Chunk(id, data.substr(1000, 1000), 1000, 4000)->status, 400);  // wrong total
  // The header says "bytes=" where "bytes " is expected, so it is refused as malformed rather than
  // as out of order.
  auto bad = api.Put(kApi + "/upload/resumable?uploadid=" + id, "x", {{"Content-Range", "bytes=0-0/3000"}});
  EXPECT_EQ(bad->status, 400);
  // An upload id the emulator never issued gives 404.
  EXPECT_EQ(Chunk("0123abcd", "x", 0, 1)->status, 404);

  // None of the refused chunks changed the stored extent, which is still 0-999.
  probe = Probe(id, 3000);
  EXPECT_EQ(probe->status, 308);
  EXPECT_EQ(probe->get_header_value("Range"), "bytes=0-999");

  EXPECT_EQ(Chunk(id, data.substr(1000, 1000), 1000, 3000)->status, 308);
  // The chunk that completes the 3000 bytes gets 201 and the new item instead of 308.
  auto last = Chunk(id, data.substr(2000), 2000, 3000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 201);
  auto item = json::parse(last->body);
  EXPECT_EQ(item["name"], "f.bin");
  EXPECT_EQ(item["size"], 3000);
  EXPECT_EQ(item["modified"], "2022-03-04T05:06:07.890Z") << "the file takes the metadata's time";
  EXPECT_EQ(Sha256(ReadFile(emu.Root() / "Home" / "f.bin")), Sha256(data));
}

TEST_F(Transfer, ACutUploadResumesAcrossARestartWithIdenticalBytes) {
  auto data = Pattern(200000);
  auto id = StartUpload("big.bin", 200000);
  ASSERT_EQ(Chunk(id, data.substr(0, 100000), 0, 200000)->status, 308);

  // The second chunk breaks after 30000 bytes: the client sees a broken connection.
  emu.AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable"}, {"cutRequestAfter", 30000}});
  auto cut = Chunk(id, data.substr(100000), 100000, 200000);
  // The cut may surface as no response at all or as a server error, so both are accepted.
  EXPECT_TRUE(!cut || cut->status >= 500);

  emu.Restart();
  api.Reconnect();
  auto probe = Probe(id, 200000);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 308);
  // The 30000 bytes that arrived before the cut were kept across the restart: 100000 + 30000 bytes
  // end at index 129999, so the upload resumes at 130000.
  EXPECT_EQ(probe->get_header_value("Range"), "bytes=0-129999");
  auto done = Chunk(id, data.substr(130000), 130000, 200000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 201);
  EXPECT_EQ(Sha256(ReadFile(emu.Root() / "Home" / "big.bin")), Sha256(data));

  // A probe after the end reports everything, so a client that lost the last reply finishes.
  probe = Probe(id, 200000);
  EXPECT_EQ(probe->get_header_value("Range"), "bytes=0-199999");
}

TEST_F(Transfer, EmptyFilesAndNameConflicts) {
  WriteFile(emu.Root() / "Home" / "taken.txt", "old");
  // A size of 0 needs no chunk, so opening the session writes the empty file.
  auto id = StartUpload("empty.txt", 0);
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(fs::exists(emu.Root() / "Home" / "empty.txt")) << "an empty file is complete at once";
  EXPECT_EQ(fs::file_size(emu.Root() / "Home" / "empty.txt"), 0u);

  // conflictHandling 0 on a taken name is refused with 409 before any byte is sent.
  auto refused = api.Post(kApi + "/upload/resumable", {{"filename", "taken.txt"},
                                                       {"parentId", api.IdOf("/Home")},
                                                       {"fileSize", 3},
                                                       {"modified", ""},
                                                       {"conflictHandling", 0}});
  EXPECT_EQ(refused->status, 409);
  auto takenId = api.IdOf("/Home/taken.txt");
  // With conflictHandling 1 the existing file is overwritten in place: the completing chunk
  // answers 200 rather than 201, and the item keeps its id.
  id = StartUpload("taken.txt", 3, 1);
  auto last = Chunk(id, "new", 0, 3);
  EXPECT_EQ(last->status, 200) << "replacing answers 200";
  EXPECT_EQ(ReadFile(emu.Root() / "Home" / "taken.txt"), "new");
  EXPECT_EQ(api.IdOf("/Home/taken.txt"), takenId);

  // A name that leaves the parent folder and a negative size are both refused with 400.
  EXPECT_EQ(api.Post(kApi + "/upload/resumable", {{"filename", "../x"}, {"parentId", api.IdOf("/Home")}, {"fileSize", 1}})
                ->status,
            400);
  EXPECT_EQ(api.Post(kApi + "/upload/resumable", {{"filename", "x"}, {"parentId", api.IdOf("/Home")}, {"fileSize", -1}})
                ->status,
            400);
}

TEST_F(Transfer, QuotaRefusesAnUploadThatCannotFit) {
  // A second emulator started with a 1000-byte quota, so the quota does not touch the fixture's
  // emulator.
  hv::test::Emu small({.extraArgs = {"--quota", "1000"}});
  fs::create_directories(small.Root() / "Home");
  Client c(small);
  auto res = c.Post(kApi + "/upload/resumable",
                    {{"filename", "x"}, {"parentId", c.IdOf("/Home")}, {"fileSize", 1001}, {"conflictHandling", 1}});
  // 1001 bytes is one over the quota and is refused with 507 when the session opens; the storage
  // endpoint reports the quota of 1000 as size.
  EXPECT_EQ(res->status, 507);
  auto storage = c.GetJson(kApi + "/account/storage");
  EXPECT_EQ(storage["size"], 1000);
}

TEST_F(Transfer, DownloadsHonourRanges) {
  auto data = Pattern(5000);
  WriteFile(emu.Root() / "Home" / "d.bin", data);
  auto url = kApi + "/download/files/" + api.IdOf("/Home/d.bin");

  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  // Ranges are inclusive and may be open-ended. bytes=0-99 is 100 bytes, bytes=1000- is the 4000
  // bytes to the end, and a start at or past the 5000-byte length gives 416.
  std::vector<Case> cases = {
      {"", 200, data},
      {"bytes=1000-", 206, data.substr(1000)},
      {"bytes=4999-", 206, data.substr(4999)},
      {"bytes=0-99", 206, data.substr(0, 100)},
      {"bytes=5000-", 416, ""},
      {"bytes=9999-", 416, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto res = api.Get(url, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Only the status of a 416 answer is checked, not its body.
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
    }
  }
  auto partial = api.Get(url, {{"Range", "bytes=1000-"}});
  // Content-Range gives the first byte, the inclusive last byte and the total.
  EXPECT_EQ(partial->get_header_value("Content-Range"), "bytes 1000-4999/5000");

  WriteFile(emu.Root() / "Home" / "empty", "");
  auto empty = api.Get(kApi + "/download/files/" + api.IdOf("/Home/empty"));
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
  // A folder id cannot be downloaded and gives 400.
  EXPECT_EQ(api.Get(kApi + "/download/files/" + api.IdOf("/Home"))->status, 400);
}

TEST_F(Transfer, DownloadFaults) {
  auto data = Pattern(300000);
  WriteFile(emu.Root() / "Home" / "d.bin", data);
  auto url = kApi + "/download/files/" + api.IdOf("/Home/d.bin");

  // The whole file comes back with 200 despite the Range header, so a client can only tell from
  // the status.
  emu.AddFault({{"path", "/api/v4.3/download/*"}, {"ignoreRange", true}});
  auto ignored = api.Get(url, {{"Range", "bytes=100-"}});
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body.size(), data.size());

  // Without Content-Length the body must still arrive whole.
  emu.AddFault({{"path", "/api/v4.3/download/*"}, {"omitContentLength", true}});
  auto noLength = api.Get(url);
  ASSERT_TRUE(noLength);
  EXPECT_FALSE(noLength->has_header("Content-Length"));
  EXPECT_EQ(noLength->body, data);

  emu.AddFault({{"path", "/api/v4.3/download/*"}, {"cutResponseAfter", 1000}});
  api.Reconnect();
  std::string received;
  // The content receiver collects each piece as it arrives, so the 1000 bytes sent before the cut
  // are kept even though the request fails.
  auto cut = api.Raw().Get(url, api.Auth(), [&](const char* d, size_t n) {
    received.append(d, n);
    return true;
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(received, data.substr(0, 1000));

  // The fault is used up: the next download resumes normally.
  api.Reconnect();
  // Each fault here acts on one request only. The ranged request now gets 206 rather than the
  // ignoreRange fault's 200, and the 1000 received bytes plus the rest hash to the whole file.
  auto rest = api.Get(url, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(Sha256(received + rest->body), Sha256(data));
}

}  // namespace
}  // namespace hvemu_test
