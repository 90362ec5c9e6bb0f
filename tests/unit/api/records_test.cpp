// JSON forms of the service's records.
#include <gtest/gtest.h>

#include "api/records.h"

namespace hv::api {
namespace {

// Every field is written, even when empty or zero, in a fixed key order, and quotes inside strings
// are backslash-escaped.
TEST(Records, WriteEveryKeyInOrder) {
  EXPECT_EQ(ToJson(FileItem{}),
            R"({"id":"","name":"","size":0,"created":"","modified":"","parentId":"","flags":0,"isFolder":false})");
  FileItem f{"i1", "a \"b\".txt", 12, "c", "2024-01-02T03:04:05Z", "p", 1, true};
  EXPECT_EQ(ToJson(f),
            R"({"id":"i1","name":"a \"b\".txt","size":12,"created":"c","modified":"2024-01-02T03:04:05Z","parentId":"p","flags":1,"isFolder":true})");
  // An empty list still writes an empty files array.
  EXPECT_EQ(ToJson(ListResponse{}), R"({"files":[]})");
  EXPECT_EQ(ToJson(RootFolder{"r", "Home", "t"}), R"({"id":"r","name":"Home","type":"t"})");
  EXPECT_EQ(ToJson(AccountStorage{3, 2, 1}), R"({"size":3,"available":2,"used":1})");
  // FileMetadata uses its own key names, such as filename and fileSize.
  EXPECT_EQ(ToJson(FileMetadata{"n", "p", 5, "m", 1}),
            R"({"filename":"n","parentId":"p","fileSize":5,"modified":"m","conflictHandling":1})");
  EXPECT_EQ(ToJson(FileLock{"l", "f", "o", "c", "e"}),
            R"({"lockId":"l","fileId":"f","owner":"o","created":"c","expire":"e"})");
}

// Keys match without regard to case, unknown keys are skipped whatever their value, and absent
// ones keep their defaults.
TEST(Records, ReadKeysExactlyElseIgnoringCase) {
  auto f = ParseFileItem(R"({"ID":"x","Name":"n","SIZE":7,"parentid":"p","unknown":{"a":1},"isFolder":true})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Id, "x");
  EXPECT_EQ(f->Name, "n");
  EXPECT_EQ(f->Size, 7);
  EXPECT_EQ(f->ParentID, "p");
  EXPECT_TRUE(f->IsFolder);
  EXPECT_EQ(f->Modified, "");  // absent: empty

  // The exact key wins over one that matches only without case.
  auto g = ParseFileItem(R"({"Name":"folded","name":"exact"})");
  // The exact key wins even though the case-folded one comes first.
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Name, "exact");

  // Field names need not mirror keys: lockId fills Id and expire fills Expires.
  auto lock = ParseFileLock(R"({"lockid":"L","OWNER":"me","expire":"e"})");
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Id, "L");
  EXPECT_EQ(lock->Owner, "me");
  EXPECT_EQ(lock->Expires, "e");
}

TEST(Records, RejectWhatDoesNotDecode) {
  // A wrong type on a known key fails the whole parse: a string for a number, 1 for a bool, a
  // fraction for a whole number. So does any input that is not one complete object.
  for (const char* bad : {"", "[]", "{", R"({"size":"7"})", R"({"isFolder":1})", R"({"size":1.5})",
                          R"("text")"}) {
    EXPECT_FALSE(ParseFileItem(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseListResponse("[]").has_value());
  EXPECT_FALSE(ParseListResponse(R"({"files":{}})").has_value());
  EXPECT_FALSE(ParseRootFolders(R"({"id":"x"})").has_value());
  EXPECT_FALSE(ParseAccountStorage(R"({"size":true})").has_value());
}

TEST(Records, ListAndRootFolders) {
  // A missing files key is an empty list, but a files key that is not an array fails.
  auto empty = ParseListResponse(R"({"other":1})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Files.empty());

  auto list = ParseListResponse(R"({"files":[{"name":"b"},{"name":"a","flags":1}]})");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Files.size(), 2u);
  EXPECT_EQ(list->Files[0].Name, "b");
  EXPECT_EQ(list->Files[1].Flags, 1);

  // Root folders come as a top-level array. Their keys also match without case, and a missing type
  // stays empty.
  auto roots = ParseRootFolders(R"([{"id":"1","name":"Home","type":"x"},{"Id":"2","NAME":"Shared"}])");
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(*roots, (std::vector<RootFolder>{{"1", "Home", "x"}, {"2", "Shared", ""}}));

  auto storage = ParseAccountStorage(R"({"size":1000,"available":750,"used":250})");
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->Size, 1000);
  EXPECT_EQ(storage->Available, 750);
  EXPECT_EQ(storage->Used, 250);
}

}  // namespace
}  // namespace hv::api
