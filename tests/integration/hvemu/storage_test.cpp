// Root folders, listings, lookups, sizes and the object operations.
#include <map>

#include "api_client.h"

namespace hvemu_test {
namespace {

namespace fs = std::filesystem;

class Storage : public ::testing::Test {
 protected:
  // Home holds b.txt (3 bytes), A.txt (1) and c/deep.bin (1000); Photos is empty; top.txt (17
  // bytes) is a plain file at the root. These sizes give the 1004 and 1021 checked below.
  void SetUp() override {
    WriteFile(emu.Root() / "Home" / "b.txt", "bbb");
    WriteFile(emu.Root() / "Home" / "A.txt", "a");
    WriteFile(emu.Root() / "Home" / "c" / "deep.bin", std::string(1000, 'x'));
    fs::create_directories(emu.Root() / "Photos");
    WriteFile(emu.Root() / "top.txt", "not a root folder");
  }
  hv::test::Emu emu;
  Client api{emu};
};

TEST_F(Storage, RootFoldersAreTheTopLevelFoldersByName) {
  auto folders = api.GetJson(kApi + "/settings/rootfolders");
  // Only the two folders count; top.txt is a file. They come ordered by name.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["name"], "Home");
  EXPECT_EQ(folders[1]["name"], "Photos");
  EXPECT_EQ(folders[0]["id"], api.IdOf("/Home"));
  EXPECT_EQ(folders[0]["type"], "folder");
}

TEST_F(Storage, ListingByPathAndByIdGiveSortedFileItems) {
  auto byPath = api.GetJson(kApi + "/files/contents?pageIndex=0&pageSize=1000&path=%2FHome&sortExpression=name+asc");
  auto homeId = api.IdOf("/Home");
  auto byId = api.GetJson(kApi + "/files/" + homeId + "/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc");
  // Listing by path and by id must give identical items, ids included.
  EXPECT_EQ(byPath["files"], byId["files"]);
  auto& files = byPath["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["name"], "A.txt");  // case does not decide the order
  EXPECT_EQ(files[1]["name"], "b.txt");
  EXPECT_EQ(files[2]["name"], "c");

  std::vector<std::string> keys;
  // Collects the keys of one file item.
  for (auto& [k, v] : files[1].items()) keys.push_back(k);
  // The item record's keys, as the client reads them (order aside).
  std::vector<std::string> want = {"created", "flags", "id", "isFolder", "modified", "name", "parentId", "size"};
  // Sorted, so the comparison ignores the object's key order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(files[1]["size"], 3);
  EXPECT_EQ(files[1]["flags"], 0);
  EXPECT_EQ(files[1]["isFolder"], false);
  EXPECT_EQ(files[1]["parentId"], homeId);
  // flags is 1 for a folder and 0 for a file; the root below also has 1.
  EXPECT_EQ(files[2]["flags"], 1);
  EXPECT_EQ(files[2]["isFolder"], true);
  std::string modified = files[1]["modified"];
  EXPECT_EQ(modified.size(), 24u) << modified;  // 2024-01-02T03:04:05.678Z
  EXPECT_EQ(modified.back(), 'Z');

  // Page 1 with a page size of 2 starts at the third item, which leaves only "c".
  auto page = api.GetJson(kApi + "/files/" + homeId + "/contents?pageIndex=1&pageSize=2&sortExpression=name+asc");
  ASSERT_EQ(page["files"].size(), 1u);
  EXPECT_EQ(page["files"][0]["name"], "c");
  // Without paging parameters the whole folder comes back; in descending name order, "c" is first.
  auto desc = api.GetJson(kApi + "/files/" + homeId + "/contents?sortExpression=name+desc");
  EXPECT_EQ(desc["files"][0]["name"], "c");

  // Only name sorting is supported, a page size of 0 is refused, and asking for a file's contents
  // is refused.
  api.GetJson(kApi + "/files/" + homeId + "/contents?sortExpression=size+asc", 400);
  api.GetJson(kApi + "/files/" + homeId + "/contents?pageSize=0", 400);
  api.GetJson(kApi + "/files/" + api.IdOf("/Home/b.txt") + "/contents", 400);
}

TEST_F(Storage, PathLookupSizesAndStorage) {
  auto item = api.GetJson(kApi + "/files?path=%2Fhome%2FC");  // case-insensitive fallback
  EXPECT_EQ(item["name"], "c");
  EXPECT_EQ(item["flags"], 1);
  auto root = api.GetJson(kApi + "/files?path=%2F");
  EXPECT_EQ(root["flags"], 1);
  // A missing path gives 404, which GetJson checks.
  api.GetJson(kApi + "/files?path=%2FHome%2Fmissing", 404);
  // Form encoding: a plus is a space, an escaped plus is a plus.
  std::filesystem::create_directories(emu.Root() / "Home" / "My Docs" / "a+b");
  // '+' decodes as a space and %2B as a literal plus, so this looks up /Home/My Docs/a+b.
  EXPECT_EQ(api.GetJson(kApi + "/files?path=%2FHome%2FMy+Docs%2Fa%2Bb")["name"], "a+b");

  // The folder size is read as raw text.
  auto size = api.Get(kApi + "/files/" + api.IdOf("/Home") + "/size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->body, "1004");  // 3 + 1 + 1000, a folder counts everything below it
  // For a file the size is its byte count, which GetJson parses as the JSON number 3.
  EXPECT_EQ(api.GetJson(kApi + "/files/" + api.IdOf("/Home/b.txt") + "/size"), 3);

  auto storage = api.GetJson(kApi + "/account/storage");
  // used counts every file under the root, so top.txt's 17 bytes are added to the 1004 in Home.
  EXPECT_EQ(storage["used"], 1004 + 17);
  EXPECT_EQ(storage["size"].get<int64_t>() - storage["used"].get<int64_t>(), storage["available"].get<int64_t>());
}

TEST_F(Storage, CreateFolderReturnsTheExistingFolderOnARepeat) {
  auto homeId = api.IdOf("/Home");
  // A full body with timestamps and attributes, as a client would send it.
  json body = {{"name", "New"}, {"parentID", homeId}, {"created", "2024-01-01T00:00:00.000Z"},
               {"modified", "2024-01-01T00:00:00.000Z"}, {"accessed", "2024-01-01T00:00:00.000Z"}, {"attributes", 0}};
  auto first = api.Post(kApi + "/files", body);
  ASSERT_TRUE(first);
  // 201 for the new folder; the repeat with the same name below gives 200 and the same id.
  EXPECT_EQ(first->status, 201);
  auto again = api.Post(kApi + "/files", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(first->body)["id"], json::parse(again->body)["id"]);
  EXPECT_TRUE(fs::is_directory(emu.Root() / "Home" / "New"));

  body["name"] = "b.txt";
  // The name of an existing file is a conflict, not a repeat.
  EXPECT_EQ(api.Post(kApi + "/files", body)->status, 409);
  body["name"] = "x";
  body["parentID"] = "nosuchid";
  // An unknown parent is 404.
  EXPECT_EQ(api.Post(kApi + "/files", body)->status, 404);
}

TEST_F(Storage, BadInputIsRefusedAndNothingOutsideTheRootIsTouched) {
  auto homeId = api.IdOf("/Home");
  auto fileId = api.IdOf("/Home/b.txt");
  // std::string("a\0b", 3) keeps the embedded NUL because the length is given. Each name is tried
  // on create, move and copy.
  for (const std::string& name : std::vector<std::string>{"..", ".", "", "a/b", "a\\b", std::string("a\0b", 3), "../escape"}) {
    SCOPED_TRACE(name);
    auto res = api.Post(kApi + "/files", {{"name", name}, {"parentID", homeId}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(api.Post(kApi + "/files/" + fileId + "/move", {{"name", name}, {"parentID", homeId}, {"mode", 1}})->status,
              400);
    EXPECT_EQ(api.Post(kApi + "/files/" + fileId + "/copy", {{"name", name}, {"parentID", homeId}, {"mode", 1}})->status,
              400);
  }
  // "../escape" must not have made anything beside the root, and b.txt must still be in place
  // after the refused moves.
  EXPECT_FALSE(fs::exists(emu.Root().parent_path() / "escape"));
  EXPECT_TRUE(fs::exists(emu.Root() / "Home" / "b.txt"));

  // A path that climbs out with .. is refused with 400.
  api.GetJson(kApi + "/files?path=%2FHome%2F..%2F..%2Fetc", 400);
  api.GetJson(kApi + "/files/contents?path=%2F..", 400);
  // Malformed JSON and a JSON array are both refused.
  EXPECT_EQ(api.PostText(kApi + "/files", "{not json")->status, 400);
  EXPECT_EQ(api.PostText(kApi + "/files", "[1,2]")->status, 400);
  EXPECT_EQ(api.PostText(kApi + "/files/" + fileId + "/move", "{")->status, 400);
  // Unknown ids give 404 for listing, size and download.
  for (std::string path : {"/files/unknown/contents", "/files/unknown/size", "/download/files/unknown"})
    api.GetJson(kApi + path, 404);
  EXPECT_EQ(api.Delete(kApi + "/files/unknown")->status, 404);

  // The state folder is neither listed nor reachable.
  EXPECT_TRUE(fs::is_directory(emu.Root() / ".hvemu"));
  // The root listing shows folders and files, but not .hvemu.
  EXPECT_EQ(api.ListNames(api.RootId()), json({"Home", "Photos", "top.txt"}));
  api.GetJson(kApi + "/files?path=%2F.hvemu%2Fids.json", 404);
  // A folder with the state folder's name cannot be created either.
  EXPECT_EQ(api.Post(kApi + "/files", {{"name", ".hvemu"}, {"parentID", api.RootId()}})->status, 400);

  // Links lead nowhere: not listed, not followed, not even to a place outside the root.
  auto outside = emu.Root().parent_path() / (emu.Root().filename().string() + "-outside");
  WriteFile(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, emu.Root() / "Home" / "link");
  fs::create_symlink(outside / "secret.txt", emu.Root() / "Home" / "secret.txt");
  // Both links, to a folder and to a file, are left out of the listing.
  EXPECT_EQ(api.ListNames(homeId), json({"A.txt", "b.txt", "c"}));
  api.GetJson(kApi + "/files?path=%2FHome%2Flink%2Fsecret.txt", 404);
  api.GetJson(kApi + "/files?path=%2FHome%2Fsecret.txt", 404);
  // Creating an item in Home still works while the links are present.
  EXPECT_EQ(api.Post(kApi + "/files", {{"name", "x"}, {"parentID", api.IdOf("/Home")}})->status, 201);
  fs::remove_all(outside);

  // A header far beyond any sane size gets a 4xx, not a crash.
  auto huge = api.Get(kApi + "/settings/rootfolders", {{"X-Big", std::string(20000, 'a')}});
  // Checked only if a reply came, since the server may instead close the connection; the next
  // request shows the service still answers.
  if (huge) EXPECT_GE(huge->status, 400);
  EXPECT_EQ(api.GetJson(kApi + "/settings/rootfolders").size(), 2u);
}

TEST_F(Storage, MoveAndCopyReplaceAnExistingNameOnlyWithModeOne) {
  auto homeId = api.IdOf("/Home");
  auto photosId = api.IdOf("/Photos");
  auto bId = api.IdOf("/Home/b.txt");
  // A b.txt already exists in Photos, so both modes meet a name clash.
  WriteFile(emu.Root() / "Photos" / "b.txt", "old");

  // mode 0 leaves the existing file untouched and gives 409.
  EXPECT_EQ(api.Post(kApi + "/files/" + bId + "/move", {{"name", "b.txt"}, {"parentID", photosId}, {"mode", 0}})->status,
            409);
  EXPECT_EQ(ReadFile(emu.Root() / "Photos" / "b.txt"), "old");
  auto moved = api.Post(kApi + "/files/" + bId + "/move", {{"name", "b.txt"}, {"parentID", photosId}, {"mode", 1}});
  ASSERT_EQ(moved->status, 200);
  EXPECT_EQ(json::parse(moved->body)["id"], bId) << "a move keeps the identifier";
  EXPECT_EQ(ReadFile(emu.Root() / "Photos" / "b.txt"), "bbb");
  EXPECT_FALSE(fs::exists(emu.Root() / "Home" / "b.txt"));

  // Renaming a folder keeps the identifiers of everything below it.
  auto deepId = api.IdOf("/Home/c/deep.bin");
  auto cId = api.IdOf("/Home/c");
  ASSERT_EQ(api.Post(kApi + "/files/" + cId + "/move", {{"name", "renamed"}, {"parentID", homeId}, {"mode", 1}})->status,
            200);
  // deep.bin keeps its id through its parent's rename.
  EXPECT_EQ(api.IdOf("/Home/renamed/deep.bin"), deepId);

  // A folder copy is recursive and its items get identifiers of their own.
  auto copied = api.Post(kApi + "/files/" + cId + "/copy", {{"name", "dup"}, {"parentID", photosId}, {"mode", 0}});
  ASSERT_EQ(copied->status, 201);
  EXPECT_EQ(ReadFile(emu.Root() / "Photos" / "dup" / "deep.bin"), std::string(1000, 'x'));
  // The copy's items get new ids.
  EXPECT_NE(api.IdOf("/Photos/dup/deep.bin"), deepId);
  EXPECT_EQ(api.Post(kApi + "/files/" + cId + "/copy", {{"name", "dup"}, {"parentID", photosId}, {"mode", 0}})->status,
            409);
  // mode 1 replaces the earlier copy, and the status is 201 as for a fresh copy.
  EXPECT_EQ(api.Post(kApi + "/files/" + cId + "/copy", {{"name", "dup"}, {"parentID", photosId}, {"mode", 1}})->status,
            201);

  // Replacing a folder that holds the item itself would destroy the item: refused.
  auto deepInRenamed = api.IdOf("/Home/renamed/deep.bin");
  // In Home, "renamed" is the folder that holds deep.bin, so replacing it would delete the source.
  EXPECT_EQ(api.Post(kApi + "/files/" + deepInRenamed + "/move",
                     {{"name", "renamed"}, {"parentID", homeId}, {"mode", 1}})->status, 409);
  EXPECT_EQ(api.Post(kApi + "/files/" + deepInRenamed + "/copy",
                     {{"name", "renamed"}, {"parentID", homeId}, {"mode", 1}})->status, 409);
  EXPECT_EQ(ReadFile(emu.Root() / "Home" / "renamed" / "deep.bin"), std::string(1000, 'x'));

  // Into itself: refused either way.
  EXPECT_EQ(api.Post(kApi + "/files/" + cId + "/copy", {{"name", "x"}, {"parentID", cId}, {"mode", 0}})->status, 400);
  EXPECT_EQ(api.Post(kApi + "/files/" + homeId + "/move", {{"name", "x"}, {"parentID", cId}, {"mode", 0}})->status, 400);
}

TEST_F(Storage, DeleteRemovesFoldersRecursively) {
  auto cId = api.IdOf("/Home/c");
  auto deepId = api.IdOf("/Home/c/deep.bin");
  // Deleting c also removes deep.bin, whose id then gives 404.
  auto res = api.Delete(kApi + "/files/" + cId);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_FALSE(fs::exists(emu.Root() / "Home" / "c"));
  api.GetJson(kApi + "/files/" + deepId + "/size", 404);
  // The root folder cannot be deleted.
  EXPECT_EQ(api.Delete(kApi + "/files/" + api.RootId())->status, 400);
}

TEST_F(Storage, MultipartUploadCreatesAnEmptyFile) {
  auto homeId = api.IdOf("/Home");
  // Posts a metadata JSON part and an empty file part as multipart form data.
  auto upload = [&](const std::string& name, int conflict) {
    json meta = {{"filename", name}, {"parentId", homeId}, {"fileSize", 0},
                 {"modified", "2023-06-01T12:00:00.000Z"}, {"conflictHandling", conflict}};
    httplib::MultipartFormDataItems items = {{"metadata", meta.dump(), "", "application/json"},
                                             {"filedata", "", name, "application/octet-stream"}};
    // Client has no multipart method, so the raw connection is used with Client's Auth headers.
    return api.Raw().Post(kApi + "/upload", api.Auth(), items);
  };
  auto res = upload("empty \"quoted\".txt", 1);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201) << res->body;
  // The name with quotes is stored as given, and the file is empty.
  EXPECT_EQ(fs::file_size(emu.Root() / "Home" / "empty \"quoted\".txt"), 0u);
  // The modified time from the metadata is echoed in the reply.
  EXPECT_EQ(json::parse(res->body)["modified"], "2023-06-01T12:00:00.000Z");
  // conflictHandling 0 with an existing name gives 409.
  EXPECT_EQ(upload("b.txt", 0)->status, 409);
  // The file part's filename is percent-decoded and must name the same file.
  auto named = [&](const std::string& metaName, const std::string& partName) {
    json meta = {{"filename", metaName}, {"parentId", homeId}, {"fileSize", 0}, {"conflictHandling", 1}};
    httplib::MultipartFormDataItems items = {{"metadata", meta.dump(), "", "application/json"},
                                             {"filedata", "", partName, "application/octet-stream"}};
    return api.Raw().Post(kApi + "/upload", api.Auth(), items)->status;
  };
  // The part name is the percent-encoded form of the metadata name, so the two match after
  // decoding.
  EXPECT_EQ(named("50% \"off\"\n.txt", "50%25 %22off%22%0A.txt"), 201);
  EXPECT_TRUE(fs::exists(emu.Root() / "Home" / "50% \"off\"\n.txt"));
  // Names that differ are refused.
  EXPECT_EQ(named("a.txt", "b.txt"), 400);
  EXPECT_EQ(named("50%.txt", "50%.txt"), 400);  // a bare '%' is not an encoding
  // conflictHandling 1 replaces b.txt with the empty upload.
  EXPECT_EQ(upload("b.txt", 1)->status, 201);
  EXPECT_EQ(fs::file_size(emu.Root() / "Home" / "b.txt"), 0u);
}

TEST_F(Storage, InjectedHostileNamesAreListedServedAndDeleted) {
  // Names that cannot be created through the API; Inject puts them straight into the emulator.
  const std::vector<std::string> names = {"..", "a\\b", "x/y", "C:x", "bell\a\x1b[31mred", "line\nbreak"};
  const std::string binary("\0\xff\r\n", 4);
  // "x/y" gets binary bytes with NUL, CR and LF; each of the others gets text naming itself.
  for (const auto& name : names) emu.Inject("/Home", name, name == "x/y" ? binary : "bytes of " + name);
  // A folder named "." (the trailing true). The next call adds an item inside it by id, with an
  // empty parent path.
  auto dir = emu.Inject("/Home", ".", "", true);
  auto inner = emu.Inject("", "../../escape", "deep", false, dir["id"]);
  EXPECT_EQ(inner["parentId"], dir["id"]);

  auto homeId = api.IdOf("/Home");
  auto listing = api.GetJson(kApi + "/files/" + homeId + "/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc");
  std::map<std::string, json> byName;
  // Items are indexed by name, so their listing order does not matter here.
  for (auto& f : listing["files"]) byName[f["name"]] = f;
  for (const auto& name : names) {
    ASSERT_TRUE(byName.contains(name)) << name;
    EXPECT_EQ(byName[name]["parentId"], homeId);
    auto body = api.Get(kApi + "/download/files/" + byName[name]["id"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 200);
    // Each download returns exactly the injected bytes.
    EXPECT_EQ(body->body, name == "x/y" ? binary : "bytes of " + name);
  }
  // The size of "x/y" is its 4 binary bytes.
  EXPECT_EQ(byName["x/y"]["size"], 4);
  EXPECT_EQ(byName["."]["isFolder"], true);
  EXPECT_EQ(api.ListNames(dir["id"]), json::array({"../../escape"}));
  // Ranges work as for any file; the disk holds nothing under those names.
  auto ranged = api.Get(kApi + "/download/files/" + byName[".."]["id"].get<std::string>(), {{"Range", "bytes=3-"}});
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "es of ..");
  EXPECT_FALSE(fs::exists(emu.Root() / "Home" / "C:x"));

  // They cannot be moved or copied; deleting the folder deletes its content.
  EXPECT_EQ(api.Post(kApi + "/files/" + byName["C:x"]["id"].get<std::string>() + "/copy",
                     {{"name", "ok"}, {"parentID", homeId}, {"mode", 0}})->status, 400);
  // Deleting the "." folder removes the item inside it, whose download is then 404.
  EXPECT_EQ(api.Delete(kApi + "/files/" + dir["id"].get<std::string>())->status, 204);
  api.GetJson(kApi + "/download/files/" + inner["id"].get<std::string>(), 404);
  // Deleting the disk folder that holds them removes them too.
  EXPECT_EQ(api.Delete(kApi + "/files/" + homeId)->status, 204);
  // Once Home is deleted, its injected items are gone too.
  api.GetJson(kApi + "/files/" + byName[".."]["id"].get<std::string>() + "/size", 404);
  // Bad requests are refused.
  EXPECT_THROW(emu.Inject("/Nowhere", "n"), std::runtime_error);
  EXPECT_THROW(emu.Inject("/Photos", ""), std::runtime_error);
}

TEST_F(Storage, IdentifiersSurviveARestart) {
  // The listing before the restart, with ids and timestamps.
  auto before = api.GetJson(kApi + "/files/contents?path=%2FHome");
  emu.Restart();
  // Reconnect picks up the port after the restart.
  api.Reconnect();
  auto after = api.GetJson(kApi + "/files/contents?path=%2FHome");
  // Whole items are compared, so ids, sizes and times must all survive the restart.
  EXPECT_EQ(before["files"], after["files"]);
}

}  // namespace
}  // namespace hvemu_test
