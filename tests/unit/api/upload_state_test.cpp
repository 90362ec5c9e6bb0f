// The text-only decisions of the resumable upload.
#include <gtest/gtest.h>

#include "api/internal.h"
#include "api/upload_state.h"

namespace hv::api {
namespace {

// The state file sits beside the source as a dot-name with .hvupload appended. A 244-character
// name gives 254 characters and fits, while 245 would give 255, so it switches to a name of at
// most 100 characters. That name still starts with the dot and the source's first characters and
// differs per source.
TEST(UploadState, StateFileBesideTheSource) {
  EXPECT_EQ(ResumeStatePath("/data/report.pdf"), std::filesystem::path("/data/.report.pdf.hvupload"));
  EXPECT_EQ(ResumeStatePath("report.pdf"), std::filesystem::path(".report.pdf.hvupload"));
  // A name too long for ".<name>.hvupload" gets a short, distinct state name.
  const std::string fits(244, 'n'), tooLong(245, 'n');
  EXPECT_EQ(ResumeStatePath(fits).filename().string(), "." + fits + ".hvupload");
  const std::string a = ResumeStatePath(tooLong).filename().string();
  const std::string b = ResumeStatePath(tooLong + "x").filename().string();
  EXPECT_LE(a.size(), 100u);
  EXPECT_TRUE(a.starts_with(".nnnn") && a.ends_with(".hvupload")) << a;
  EXPECT_NE(a, b);
}

TEST(UploadState, RecordsTheDestinationOnASecondLine) {
  // Spaces, quotes and a line end in the destination must survive the round trip, since it is
  // stored as a JSON array on the second line. A two-entry array holding only folder and name
  // leaves the later entries unset.
  const ResumeState state{"up-1", "folder 9", "new \"name\"\n.txt", 1234, "2024-01-02T03:04:05.006Z"};
  const std::string text = FormatResumeState(state);
  EXPECT_EQ(text.substr(0, text.find('\n')), "up-1");
  auto back = ParseResumeState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->uploadId, "up-1");
  EXPECT_EQ(back->folderId, "folder 9");
  EXPECT_EQ(back->remoteName, "new \"name\"\n.txt");
  EXPECT_EQ(back->sourceSize, 1234);
  EXPECT_EQ(back->sourceModified, "2024-01-02T03:04:05.006Z");
  auto destinationOnly = ParseResumeState("up-2\n[\"f\",\"n\"]");
  ASSERT_TRUE(destinationOnly.has_value());
  EXPECT_EQ(destinationOnly->folderId, "f");
  EXPECT_FALSE(destinationOnly->sourceSize.has_value());

  // Older files hold the identifier alone, with no line end: read as before
  // when the word has the shape of an identifier or an upload URL.
  auto old = ParseResumeState("3f9a0c55e1b2d4a6c8e0");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->uploadId, "3f9a0c55e1b2d4a6c8e0");
  EXPECT_FALSE(old->folderId.has_value());
  // A bare upload URL passes, as does a word of letters, digits, '-', '_', '.' and '~'.
  EXPECT_TRUE(ParseResumeState("https://api.example.com/v4.3/upload/resumable?uploadid=x").has_value());
  EXPECT_TRUE(ParseResumeState("AbC-123_def.456~gh").has_value());

  // The digest of the accepted bytes rides at the end of the array.
  ResumeState full = state;
  full.accepted = 5242880;
  full.acceptedSha256 = std::string(64, 'a');
  auto withDigest = ParseResumeState(FormatResumeState(full));
  ASSERT_TRUE(withDigest.has_value());
  EXPECT_EQ(withDigest->accepted, 5242880);
  EXPECT_EQ(withDigest->acceptedSha256, std::string(64, 'a'));
  EXPECT_FALSE(old->accepted.has_value());
  EXPECT_FALSE(withDigest->chunkStart.has_value());

  // And the chunk on its way, with the digest of its bytes.
  full.chunkStart = 5242880;
  full.chunkLength = 1048576;
  full.chunkSha256 = std::string(64, 'b');
  auto withChunk = ParseResumeState(FormatResumeState(full));
  ASSERT_TRUE(withChunk.has_value());
  EXPECT_EQ(withChunk->accepted, 5242880);
  EXPECT_EQ(withChunk->chunkStart, 5242880);
  EXPECT_EQ(withChunk->chunkLength, 1048576);
  EXPECT_EQ(withChunk->chunkSha256, std::string(64, 'b'));

  // Text this program never writes is a user's file, not a state.
  const std::string hex(64, 'a');
  // Each must fail: empty text, text with spaces, line ends or control bytes, short words such as
  // abc, a '!', a non-URL http prefix and a trailing CR LF. Arrays also fail with a negative chunk
  // length or accepted count, a chunk missing its digest, or a digest that is not 64 hex digits.
  for (const std::string& text : std::vector<std::string>{"", "my notes about b\n", "two words", "id\x01",
                                 "abc", "todo", "supercalifragilistic!", "http-notes",
                                 "3f9a0c55e1b2d4a6c8e0\r\n",
                                 "up\n[\"f\",\"n\",1,\"t\",5,\"" + hex + "\",5,-1,\"" + hex + "\"]",
                                 "up\n[\"f\",\"n\",1,\"t\",5,\"" + hex + "\",5,1]",
                                 std::string("up\n[\"f\",\"n\",1,\"t\",5,\"not hex\"]"),
                                 std::string("up\n[\"f\",\"n\",1,\"t\",-5,\"") + std::string(64, 'a') + "\"]"})
    EXPECT_FALSE(ParseResumeState(text).has_value()) << text;
  // A second line that is not JSON, an array shorter than folder and name, or a size given as a
  // string also fails.
  EXPECT_FALSE(ParseResumeState("abc\nnot json").has_value());
  EXPECT_FALSE(ParseResumeState("abc\n[\"only one\"]").has_value());
  EXPECT_FALSE(ParseResumeState("abc\n[\"f\",\"n\",\"12\",\"t\"]").has_value());
}

TEST(UploadState, UploadUrlAndOrigins) {
  // A plain identifier is appended to the base plus /upload/resumable?uploadid=, and a value that
  // is already a URL is used unchanged.
  EXPECT_EQ(UploadUrl("http://h/api/v4.3", "xyz"), "http://h/api/v4.3/upload/resumable?uploadid=xyz");
  EXPECT_EQ(UploadUrl("http://h/api/v4.3", "https://other/u?id=1"), "https://other/u?id=1");

  const std::string base = "https://api.example.com/v4.3";
  struct Case {
    std::string url;
    bool same;
  };
  // Origins compare scheme, case-folded host and port, with 443 counting as no port for https.
  // User info before '@' and a host that merely starts with the base host are other origins, and
  // text that is not a URL matches nothing.
  const std::vector<Case> cases = {
      {"https://api.example.com/upload/x", true},
      {"https://API.Example.com:443/upload", true},
      {"http://api.example.com/upload", false},
      {"https://api.example.com:8443/upload", false},
      {"https://evil.example.net/upload", false},
      {"https://api.example.com@evil.example.net/upload", false},
      {"https://api.example.com.evil.net/upload", false},
      {"httpx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.url, base), c.same) << c.url;
  EXPECT_TRUE(SameOrigin("http://127.0.0.1:4000/x", "http://127.0.0.1:4000/api/v4.3"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:4001/x", "http://127.0.0.1:4000/api/v4.3"));
}

TEST(UploadState, ProbeRange) {
  // The reply's end byte plus one is the resume offset, so 0-1048575 gives 1048576. The bytes=
  // prefix is optional, spaces around the end are trimmed and non-digits after it are dropped. A
  // missing end, no dash or an extra dash gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"bytes=0-1048575", 1048576},
      {"0-99", 100},
      {"bytes=0- 41 ", 42},
      {"bytes=0-12abc", 13},
      {"bytes=0-", std::nullopt},
      {"bytes 0", std::nullopt},
      {"bytes=0-1-2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ResumeOffsetFromRange(in), out) << in;
}

TEST(UploadState, UploadIdFromTheStartReply) {
  // The id comes from an uploadId key of any case, a JSON string, or bare text trimmed of spaces
  // and line ends. An empty uploadId does not count, so that reply comes back whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"uploadId":"abc"})", "abc"},
      {R"({"UploadID":"abc"})", "abc"},
      {R"("abc")", "abc"},
      {"abc\n", "abc"},
      {" \"abc\"\r\n", "abc"},
      {R"({"uploadId":""})", R"({"uploadId":""})"},
      {"\"\"", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ParseUploadId(in), out) << in;
}

TEST(Locks, ExpiresOneHourLaterInUtc) {
  using namespace std::chrono;
  // Adding one hour to 23:30:01.005 on the year's last day rolls into the next year. The result is
  // written in UTC with milliseconds and a Z.
  const SysTime lateEvening = sys_days{2024y / December / 31} + 23h + 30min + 1s + 5ms;
  EXPECT_EQ(LockRequestBody(lateEvening, "hvcli@pc"),
            R"({"expire":"2025-01-01T00:30:01.005Z","owner":"hvcli@pc"})");
}

}  // namespace
}  // namespace hv::api

namespace hv::api {
namespace {

TEST(EmptyFile, MultipartFormLayout) {
  const FileMetadata meta{"say \"hi\".txt", "p1", 0, "2024-01-02T03:04:05.006Z", 1};
  // The form has two CRLF-framed parts, JSON metadata and then an empty filedata part, closed by
  // the boundary with '--'. The name is JSON-escaped in the metadata but percent-encoded in the
  // filename parameter.
  EXPECT_EQ(detail::EmptyFileForm("B0UND", meta, meta.FileName),
            "--B0UND\r\n"
            "Content-Disposition: form-data; name=\"metadata\"\r\n"
            "Content-Type: application/json\r\n\r\n"
            "{\"filename\":\"say \\\"hi\\\".txt\",\"parentId\":\"p1\",\"fileSize\":0,"
            "\"modified\":\"2024-01-02T03:04:05.006Z\",\"conflictHandling\":1}\r\n"
            "--B0UND\r\n"
            "Content-Disposition: form-data; name=\"filedata\"; filename=\"say %22hi%22.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "\r\n--B0UND--\r\n");
}

TEST(EmptyFile, FilenameParameterEncodesWhatCouldEndItOnly) {
  EXPECT_EQ(detail::FilenameParameter("plain name.txt"), "plain name.txt");
  // Only '"', CR, LF and '%' are encoded: the characters that could end the quoted value or the
  // header line, or be read as an escape. So a literal %41 becomes %2541.
  EXPECT_EQ(detail::FilenameParameter("a\"b\r\nContent-Type: x\r\n\r\n%41.txt"),
            "a%22b%0D%0AContent-Type: x%0D%0A%0D%0A%2541.txt");
  EXPECT_EQ(detail::FilenameParameter("na\xc3\xafve\\;'\t"), "na\xc3\xafve\\;'\t");  // the rest as it is
}

}  // namespace
}  // namespace hv::api
