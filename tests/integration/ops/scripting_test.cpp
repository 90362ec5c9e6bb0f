// Output for scripts (--json), the whole-tree comparison and its filters.
#include "fixture.h"

#include <map>

#include "api/timefmt.h"

namespace hv::opstest {
namespace {

using std::chrono::seconds;

// Standard output must be exactly one JSON document.
Json Document(const Ran& r) {
  // Standard output must end with a line break.
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  // The first line break must also be the last character, so the whole document sits on one line.
  // For example, in "[1]\n" the size is 4 and the break is found at 3.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return Json::parse(r.out);
}

TEST_F(OpsTest, JsonDocumentsOfLsDfDuAndTheirFailures) {
  WriteAll(emu->Root() / "Docs" / "a.txt", "hello");
  fs::create_directories(emu->Root() / "Docs" / "sub");
  WriteAll(emu->Root() / "Docs" / "sub" / "b.txt", "1234567");

  auto ls = Run({"ls", "/Docs", "--json"});
  ASSERT_EQ(ls.status, 0) << ls.out << ls.err;
  Json doc = Document(ls);
  ASSERT_TRUE(doc.is_array());
  std::map<std::string, Json> byName;
  for (auto& e : doc) {
    // Each entry has exactly five keys: id, name, type, size and modified.
    EXPECT_EQ(e.size(), 5u) << e;
    EXPECT_FALSE(e.at("id").get<std::string>().empty());
    EXPECT_TRUE(api::ParseRfc3339(e.at("modified").get<std::string>()).has_value()) << e;
    byName[e.at("name")] = e;
  }
  ASSERT_EQ(byName.size(), 2u) << doc;
  EXPECT_EQ(byName["a.txt"]["type"], "file");
  EXPECT_EQ(byName["a.txt"]["size"], 5);
  EXPECT_EQ(byName["a.txt"]["id"], emu->IdOf("/Docs/a.txt"));
  EXPECT_EQ(byName["sub"]["type"], "folder");
  // Folders carry a null size, not a number.
  EXPECT_TRUE(byName["sub"]["size"].is_null());
  // With no path, ls lists the top level, where Docs is the only folder here.
  Json roots = Document(Run({"ls", "--json"}));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["name"], "Docs");
  EXPECT_EQ(roots[0]["type"], "folder");

  auto df = Run({"df", "--json"});
  ASSERT_EQ(df.status, 0) << df.out;
  doc = Document(df);
  // df gives exactly three keys, all of them integers.
  EXPECT_EQ(doc.size(), 3u);
  for (const char* k : {"total", "used", "available"}) EXPECT_TRUE(doc.at(k).is_number_integer()) << doc;

  auto du = Run({"du", "/Docs", "--json"});
  ASSERT_EQ(du.status, 0) << du.out;
  // The size is summed through the sub-folder: 5 bytes of "hello" plus 7 of "1234567" make 12.
  EXPECT_EQ(Document(du), (Json{{"path", "/Docs"}, {"size", 12}}));

  // A failure as a whole: the error object on standard output, the cause on
  // standard error, status 1; without --json the "❌" line as before.
  for (const std::vector<std::string>& line : {std::vector<std::string>{"ls", "/Nope", "--json"},
                                               {"du", "--json", "/Nope"},
                                               {"diff", "--json", local.string(), "/Nope"}}) {
    // The options appear before and after the paths across these lines. Every failure must still
    // produce one JSON document holding an error string.
    auto r = Run(line);
    EXPECT_EQ(r.status, 1) << line[0];
    EXPECT_TRUE(Document(r).at("error").is_string()) << r.out;
    EXPECT_TRUE(r.err.starts_with("   Cause: ")) << r.err;
  }
  // The error document is written compactly, with no spaces.
  EXPECT_EQ(Run({"ls", "/Nope", "--json"}).out, "{\"error\":\"Could not find folder.\"}\n");
  EXPECT_EQ(Run({"ls", "/Nope"}).out, "❌ Could not find folder.\n");
}

TEST_F(OpsTest, DiffOfTheWholeTreeWithFiltersAndJson) {
  // Files present on both sides get the same modification time, so only their size or kind can set
  // them apart.
  const auto t = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  const fs::path remote = emu->Root() / "Tree";
  auto both = [&](const std::string& rel, const std::string& localBytes, const std::string& remoteBytes) {
    WriteAll(local / rel, localBytes);
    SetTime(local / rel, t);
    WriteAll(remote / rel, remoteBytes);
    SetTime(remote / rel, t);
  };
  both("top.txt", "abc", "abc");
  both("d/same.txt", "abc", "abc");
  both("d/size.txt", "abc", "abcd");
  both("d/e/deep.tmp", "x", "x");
  both("d/e/deep.txt", "x", "x");
  WriteAll(local / "d" / "local.txt", "12");
  WriteAll(local / "d" / ".hidden", "h");
  WriteAll(local / "onlyhere" / "in.txt", "1");
  WriteAll(remote / "d" / "remote.txt", "123");
  WriteAll(remote / "onlythere" / "x" / "in.txt", "1234");
  WriteAll(local / "kind", "file");
  fs::create_directories(remote / "kind");

  // One level: the sub-folders are not entered, the table is as it always was.
  auto flat = Run({"diff", local.string(), "/Tree"});
  EXPECT_EQ(flat.status, 0);
  EXPECT_EQ(flat.out.find("d/same.txt"), std::string::npos) << flat.out;
  // Without -r only the top folder is listed, and the journal shows a single listing.
  EXPECT_EQ(Listings(), 1);

  auto json = Run({"diff", "-r", "--json", local.string(), "/Tree"});
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  Json rows = Document(json);
  std::vector<std::string> got;
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 4u);
    auto size = [](const Json& j) { return j.is_null() ? std::string("null") : std::to_string(j.get<long>()); };
    got.push_back(row.at("path").get<std::string>() + " " + row.at("status").get<std::string>() + " " +
                  size(row.at("local_size")) + " " + size(row.at("remote_size")));
  }
  // Folder rows have null sizes. Within each folder, entries from the local side come sorted
  // first, followed by the remote-only ones. kind is a file of 4 bytes on one side and a folder on
  // the other. d/.hidden appears in no row, even though no filter was given.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "d same null null",
                     "d/e same null null",
                     "d/e/deep.tmp same 1 1",
                     "d/e/deep.txt same 1 1",
                     "d/local.txt local-only 2 null",
                     "d/same.txt same 3 3",
                     "d/size.txt size 3 4",
                     "d/remote.txt remote-only null 3",
                     "kind type 4 null",
                     "onlyhere local-only null null",
                     "onlyhere/in.txt local-only 1 null",
                     "top.txt same 3 3",
                     "onlythere remote-only null null",
                     "onlythere/x remote-only null null",
                     "onlythere/x/in.txt remote-only null 4",
                 }))
      << json.out;

  // The table: the same rows, paths relative to the top.
  auto table = Run({"diff", "--recursive", local.string(), "/Tree", "--exclude", "*.tmp", "--exclude", "/onlythere/"});
  ASSERT_EQ(table.status, 0) << table.out;
  EXPECT_NE(table.out.find("   ⏳ Fetching remote file list... Done.\n\nSTATUS"), std::string::npos) << table.out;
  for (const char* shown : {"d/e/deep.txt", "d/e/", "d/size.txt", "onlyhere/in.txt", "d/remote.txt"})
    EXPECT_NE(table.out.find(shown), std::string::npos) << shown << "\n" << table.out;
  for (const char* hidden : {"deep.tmp", "onlythere", ".hidden"})
    EXPECT_EQ(table.out.find(hidden), std::string::npos) << hidden << "\n" << table.out;
  // After both exclusions, the identical rows are d, d/e, deep.txt, same.txt and top.txt (5). The
  // differing rows are local.txt, size.txt, remote.txt, kind, onlyhere and onlyhere/in.txt (6).
  EXPECT_TRUE(table.out.ends_with("📊 Summary: 5 identical, 6 differences found.\n")) << table.out;
  // A folder left out is not listed at all: the top, d and d/e only.
  EXPECT_EQ(Listings(), 3);

  // Include rules: only what they match; the first matching rule decides.
  auto only = Run({"diff", "-r", "--json", local.string(), "/Tree", "--exclude", "d/e/", "--include", "*.txt"});
  got.clear();
  for (const auto& row : Document(only))
    if (!row.at("local_size").is_null() || !row.at("remote_size").is_null()) got.push_back(row.at("path"));
  EXPECT_EQ(got, (std::vector<std::string>{"d/local.txt", "d/same.txt", "d/size.txt", "d/remote.txt",
                                           "onlyhere/in.txt", "top.txt", "onlythere/x/in.txt"}));
}

TEST_F(OpsTest, DryRunsOfRmAndMvAskNothingAndChangeNothing) {
  WriteAll(emu->Root() / "Home" / "f.txt", "f");
  fs::create_directories(emu->Root() / "Home" / "dir");
  const std::string id = emu->IdOf("/Home/f.txt");
  auto onlyReads = [&] {
    // Each request this run sent must be a GET. The journal was cleared by Run, so earlier runs do
    // not count.
    for (const auto& r : Requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
  };
  // Empty standard input: a question would have been declined.
  auto rm = Run({"rm", "/Home/f.txt", "-n"});
  // The dry run still looks up the object and prints its id, followed by "(dry run)".
  EXPECT_EQ(rm.out, "Deleting object with ID " + id + "... (dry run)\n");
  EXPECT_EQ(rm.status, 0);
  onlyReads();
  auto mv = Run({"mv", "--dry-run", "/Home/f.txt", "/Home/dir"});
  EXPECT_EQ(mv.out, "✅ Moved 'f.txt' -> '/Home/dir' (dry run)\n");
  EXPECT_EQ(mv.status, 0);
  onlyReads();
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(emu->Root() / "Home" / "dir" / "f.txt"));
  // The checks still apply: a missing source fails as it would.
  auto missing = Run({"rm", "-n", "/Home/nope"});
  EXPECT_EQ(missing.out, "❌ Could not find object.\n");
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace hv::opstest
