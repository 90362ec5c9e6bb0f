// Listings, root folders, sizes, storage and path resolution against hvemu.
#include "api/client.h"
#include "fixture.h"

namespace hv::apitest {
namespace {

using api::FileItem;

// "root" and "/" both list by path (path=%2F) and any other word goes into the URL as an
// identifier. Query keys come in alphabetical order, with "name asc" encoded as "name+asc".
TEST_F(EmuTest, ListingSendsTheQueryInKeyOrderWithExactHeaders) {
  auto byPath = api::ListFiles(api, token, "root");
  ASSERT_TRUE(byPath.has_value()) << byPath.error().message();
  ASSERT_TRUE(api::ListFiles(api, token, "/").has_value());
  const std::string homeId = emu->IdOf("/Home");
  auto byId = api::ListFiles(api, token, homeId);
  ASSERT_TRUE(byId.has_value()) << byId.error().message();
  // "Root" is not the root keyword: it is taken for an identifier.
  EXPECT_FALSE(api::ListFiles(api, token, "Root").has_value());

  const Json j = Journal();
  // Four requests: the failing "Root" lookup is journalled like the others.
  ASSERT_EQ(j.size(), 4u);
  const std::string rootQuery = "pageIndex=0&pageSize=1000&path=%2F&sortExpression=name+asc";
  EXPECT_EQ(Requests(j), (std::vector<std::string>{
                             "GET " + Prefix() + "/files/contents?" + rootQuery,
                             "GET " + Prefix() + "/files/contents?" + rootQuery,
                             "GET " + Prefix() + "/files/" + homeId +
                                 "/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc",
                             "GET " + Prefix() + "/files/Root/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc"}));
  for (const auto& e : j) {
    // Exactly these three headers on every listing request, nothing else.
    EXPECT_EQ(HeaderNames(e), (std::vector<std::string>{"accept", "authorization", "host"}));
    EXPECT_EQ(HeaderOf(e, "Accept"), "application/json");
    EXPECT_EQ(HeaderOf(e, "Authorization"), "Bearer " + token);
  }
  std::vector<std::string> names;
  for (const auto& f : *byPath) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "Photos"}));
  ASSERT_EQ(byId->size(), 1u);
  EXPECT_EQ((*byId)[0].Name, "Docs");
  EXPECT_TRUE((*byId)[0].IsFolder);
}

TEST_F(EmuTest, ListingReadsEveryPageInNameOrder) {
  // 1500 entries take two pages; exactly 1000 take a second, empty one to be sure.
  for (int count : {1500, 1000}) {
    SCOPED_TRACE(count);
    const std::string name = "Big" + std::to_string(count);
    fs::create_directories(emu->Root() / name);
    // Files are created in reverse order, so the name order of the result comes from the sort;
    // five-digit names make name order equal number order.
    for (int i = count - 1; i >= 0; --i) std::ofstream(emu->Root() / name / ("f" + std::to_string(10000 + i)));
    const std::string id = emu->IdOf("/" + name);
    emu->ClearJournal();
    auto items = api::ListFiles(api, token, id);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ((*items)[i].Name, "f" + std::to_string(10000 + i));
    const std::string base = "GET " + Prefix() + "/files/" + id + "/contents?pageIndex=";
    // 1500 entries take pages 0 and 1 (1000 + 500); 1000 entries fill page 0, so page 1 is still
    // asked for and comes back empty.
    EXPECT_EQ(Requests(Journal()), (std::vector<std::string>{base + "0&pageSize=1000&sortExpression=name+asc",
                                                             base + "1&pageSize=1000&sortExpression=name+asc"}));
  }
  // By path, the path stays in every page's query.
  emu->ClearJournal();
  ASSERT_EQ(api::ListFiles(api, token, "/Big1500")->size(), 1500u);
  const Json j = Journal();
  ASSERT_EQ(j.size(), 2u);
  // The second page's query keeps path= alongside the new pageIndex.
  EXPECT_EQ(j[1].at("query"), "pageIndex=1&pageSize=1000&path=%2FBig1500&sortExpression=name+asc");
}

TEST_F(EmuTest, ListingPageFailuresAndAServiceIgnoringThePageIndex) {
  fs::create_directories(emu->Root() / "Big");
  for (int i = 0; i < 1200; ++i) std::ofstream(emu->Root() / "Big" / ("f" + std::to_string(10000 + i)));
  // "*" in a fault path stands for any identifier segment.
  const std::string path = Prefix() + "/files/*/contents";
  // A failing second page fails the whole listing: no half folder is handed out.
  emu->AddFault({{"path", path}, {"nth", 2}, {"status", 500}, {"body", "oops"}});
  EXPECT_EQ(api::ListFiles(api, token, emu->IdOf("/Big")).error().message(), "server error 500: oops");

  Json page = {{"files", Json::array()}};
  for (int i = 0; i < 1000; ++i) page["files"].push_back({{"id", "i" + std::to_string(i)}, {"name", "n"}});
  // Every page request gets the same full page of 1000, so page 1 is identical to page 0; the
  // client stops with an error after two requests instead of looping.
  emu->AddFault({{"path", path}, {"times", 5}, {"status", 200}, {"contentType", "application/json"},
                 {"body", page.dump()}});
  emu->ClearJournal();
  EXPECT_EQ(api::ListFiles(api, token, emu->IdOf("/Big")).error().message(),
            "server error: the listing repeats page 0");
  EXPECT_EQ(Journal().size(), 2u);
}

TEST_F(EmuTest, ListingRepliesAndTheFolderBit) {
  const std::string path = Prefix() + "/files/contents";
  // A listing entry is a folder when flags is 1 even with isFolder false, or when isFolder is true
  // even with flags 0; flags 2 without isFolder is a file.
  emu->AddFault({{"path", path},
                 {"status", 200},
                 {"contentType", "application/json"},
                 {"body", R"({"files":[{"name":"a","flags":1,"isFolder":false},{"name":"b","flags":0,"isFolder":true},{"name":"c","flags":2}]})"}});
  auto items = api::ListFiles(api, token, "/");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_TRUE((*items)[0].IsFolder);
  EXPECT_TRUE((*items)[1].IsFolder);
  EXPECT_FALSE((*items)[2].IsFolder);

  // A top-level array is rejected, an object without "files" gives an empty listing, and an error
  // status carries its body into the message.
  emu->AddFault({{"path", path}, {"status", 200}, {"body", "[]"}});
  EXPECT_EQ(api::ListFiles(api, token, "/").error().message(), "unknown JSON format");
  emu->AddFault({{"path", path}, {"status", 200}, {"body", "{}"}});
  EXPECT_TRUE(api::ListFiles(api, token, "/")->empty());
  emu->AddFault({{"path", path}, {"status", 503}, {"body", "busy"}});
  EXPECT_EQ(api::ListFiles(api, token, "/").error().message(), "server error 503: busy");
}

TEST_F(EmuTest, RootFoldersSizesAndStorage) {
  auto roots = api::GetRootFolders(api, token);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].Name, "Home");
  EXPECT_EQ((*roots)[0].Id, emu->IdOf("/Home"));

  const std::string rootPath = Prefix() + "/settings/rootfolders";
  // A 404 on the root folders is taken as "no root folders", not an error; a 500 is an error whose
  // message leaves out the body.
  emu->AddFault({{"path", rootPath}, {"status", 404}});
  EXPECT_TRUE(api::GetRootFolders(api, token)->empty());
  emu->AddFault({{"path", rootPath}, {"status", 500}, {"body", "x"}});
  EXPECT_EQ(api::GetRootFolders(api, token).error().message(), "server error 500");

  const std::string fileId = emu->IdOf("/Photos/xmas.jpg");
  EXPECT_EQ(api::GetItemSize(api, fileId, token).value(), 1536);
  // A 200 reply lacking the size gives a parse error; other statuses give "status N: body", not
  // the listing's "server error" wording.
  emu->AddFault({{"path", Prefix() + "/files/*/size"}, {"status", 200}, {"body", "{}"}});
  auto bad = api::GetItemSize(api, fileId, token);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("could not parse response: ")) << bad.error().message();
  emu->AddFault({{"path", Prefix() + "/files/*/size"}, {"status", 403}, {"body", "no"}});
  EXPECT_EQ(api::GetItemSize(api, fileId, token).error().message(), "status 403: no");

  auto storage = api::GetDiskUsage(api, token);
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  EXPECT_GT(storage->Size, 0);
  emu->AddFault({{"path", Prefix() + "/account/storage"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(api::GetDiskUsage(api, token).error().message(), "status 500: down");

  // Port 1 has no listener, so the request fails before any HTTP status.
  EXPECT_TRUE(api::GetDiskUsage("http://127.0.0.1:1/api/v4.3", token).error().message().starts_with(
      "network error: "));
  for (const auto& e : Journal()) EXPECT_EQ(HeaderOf(e, "Accept"), "application/json");
}

TEST_F(EmuTest, ResolvesRootFoldersFirst) {
  // "home" matches the root folder Home ignoring case from the root folders reply alone: one
  // request, Size 0 and no parent.
  auto home = api::ResolveItem(api, token, "home");
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_EQ(home->Name, "Home");
  EXPECT_EQ(home->Id, emu->IdOf("/Home"));
  EXPECT_TRUE(home->IsFolder);
  EXPECT_EQ(home->Size, 0);
  EXPECT_EQ(home->ParentID, "");
  EXPECT_EQ(Requests(Journal()), (std::vector<std::string>{"GET " + Prefix() + "/settings/rootfolders"}));
}

TEST_F(EmuTest, ResolvesTheRootThroughTheDirectLookup) {
  // Each of these spellings means the root: the root folders are fetched first, then the direct
  // lookup with path=%2F.
  for (const std::string p : {"", ".", "/", "\\"}) {
    emu->ClearJournal();
    auto root = api::ResolveItem(api, token, p);
    ASSERT_TRUE(root.has_value()) << p << ": " << root.error().message();
    EXPECT_EQ(Requests(Journal()), (std::vector<std::string>{"GET " + Prefix() + "/settings/rootfolders",
                                                             "GET " + Prefix() + "/files?path=%2F"}))
        << p;
  }
  // A 404 on the direct lookup of the root is reported as "could not find root via API".
  emu->AddFault({{"path", Prefix() + "/files"}, {"status", 404}});
  EXPECT_EQ(api::ResolveItem(api, token, "/").error().message(), "could not find root via API");

  // A service that takes the request and never answers is named as the cause.
  emu->AddFault({{"path", Prefix() + "/settings/rootfolders"}, {"status", 500}});
  // The root folders fail and the direct lookup hangs, so the message ends up naming the direct
  // lookup's URL and the timeout.
  emu->AddFault({{"path", Prefix() + "/files"}, {"neverAnswer", true}});
  const std::string cause = api::ResolveItem(api, token, "/").error().message();
  EXPECT_TRUE(cause.starts_with("could not find root via API: GET " + api + "/files?path=%2F: "
                                "the service did not answer in time (")) << cause;
}

TEST_F(EmuTest, ResolvesNestedPathsDirectly) {
  // Backslashes become slashes and a leading slash is added; one direct lookup finds the file.
  auto item = api::ResolveItem(api, token, "Home\\Docs\\a.txt");
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->Name, "a.txt");
  EXPECT_EQ(item->Size, 5);
  EXPECT_EQ(Requests(Journal()), (std::vector<std::string>{"GET " + Prefix() + "/files?path=%2FHome%2FDocs%2Fa.txt"}));
  const Json j = Journal();
  EXPECT_EQ(HeaderNames(j[0]), (std::vector<std::string>{"accept", "authorization", "host"}));

  emu->ClearJournal();
  // "." and ".." are folded before the request, so the service sees only the clean path.
  auto up = api::ResolvePath(api, token, "/Home/Docs/../Docs/./a.txt");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, emu->IdOf("/Home/Docs/a.txt"));
  EXPECT_EQ(Requests(Journal()), (std::vector<std::string>{"GET " + Prefix() + "/files?path=%2FHome%2FDocs%2Fa.txt"}));
}

TEST_F(EmuTest, WalksDownWhenTheDirectLookupFails) {
  // Every direct lookup fails: the walk climbs to the root folder and lists down.
  emu->AddFault({{"path", Prefix() + "/files"}, {"status", 404}, {"times", 100}});
  auto item = api::ResolveItem(api, token, "/HOME/docs/A.TXT");
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->Name, "a.txt");
  const std::string homeId = emu->IdOf("/Home"), docsId = emu->IdOf("/Home/Docs");
  const std::string page = "/contents?pageIndex=0&pageSize=1000&sortExpression=name+asc";
  EXPECT_EQ(Requests(Journal()),
            (std::vector<std::string>{
                "GET " + Prefix() + "/files?path=%2FHOME%2Fdocs%2FA.TXT",
                "GET " + Prefix() + "/files?path=%2FHOME%2Fdocs",
                "GET " + Prefix() + "/settings/rootfolders",
                "GET " + Prefix() + "/files/" + homeId + page,
                "GET " + Prefix() + "/files/" + docsId + page,
            }));

  // A missing last name names the folder it was looked for in; a missing middle folder is reported
  // through its parent.
  EXPECT_EQ(api::ResolveItem(api, token, "/Home/Docs/zz.txt").error().message(),
            "did not find 'zz.txt' in '/Home/Docs' (404)");
  EXPECT_EQ(api::ResolveItem(api, token, "/Home/Nope/zz.txt").error().message(),
            "could not find parent '/Home/Nope': did not find 'Nope' in '/Home' (404)");
  // Direct lookups still fail, so a listing failure during the walk is what the error reports.
  emu->AddFault({{"path", Prefix() + "/files/*/contents"}, {"status", 500}});
  EXPECT_EQ(api::ResolveItem(api, token, "/Home/Docs").error().message(),
            "could not list content of '/Home'");
}

TEST_F(EmuTest, WalkTakesADoubleDotAboveTheTopAsTheRoot) {
  // "../Home/Docs" is looked up as "/../Home/Docs", which the service refuses; the
  // walk's parent "/../Home" is the folder /Home.
  auto item = api::ResolveItem(api, token, "../Home/Docs");
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->Id, emu->IdOf("/Home/Docs"));
}

TEST_F(EmuTest, DirectLookupKeepsTheServiceFolderValue) {
  // Unlike a listing entry, a direct lookup keeps isFolder false even though flags is 1.
  emu->AddFault({{"path", Prefix() + "/files"},
                 {"status", 200},
                 {"body", R"({"id":"x1","name":"odd","flags":1,"isFolder":false})"}});
  auto item = api::ResolveItem(api, token, "/Home/odd");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Id, "x1");
  EXPECT_FALSE(item->IsFolder);
}

}  // namespace
}  // namespace hv::apitest
