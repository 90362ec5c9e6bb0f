// Object operations, resumable upload and download, and locks against hvemu.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "api/download_state.h"
#include "api/upload_state.h"
#include "fixture.h"
#include "util/console.h"

namespace hv::apitest {
namespace {

// One mebibyte is 1048576 bytes, so the 5 MiB chunk is 5242880 bytes and a 12 MiB file is 12582912
// bytes, the totals that appear in the Content-Range strings below.
constexpr std::int64_t MiB = 1024 * 1024;

// Adds journal filters to the emulator fixture, so each test can count the upload's init POST and
// chunk PUTs among everything the emulator recorded.
class TransferTest : public EmuTest {
 protected:
  // Both the upload's init POST and its chunk PUTs go to this one path, so the faults below tell
  // them apart by method and by "nth" alone.
  std::string UploadPath() const { return Prefix() + "/upload/resumable"; }
  std::vector<Json> Puts(const Json& journal) {
    std::vector<Json> out;
    for (const auto& e : journal)
      if (e.at("method") == "PUT") out.push_back(e);
    return out;
  }
  // A resumed upload that reuses its recorded identifier sends no POST, and a fresh start sends
  // exactly one init POST. The tests read this count to tell resume from restart.
  int Posts(const Json& journal) {
    int n = 0;
    for (const auto& e : journal)
      if (e.at("method") == "POST") ++n;
    return n;
  }
};

// Each call is checked twice: by its effect on the emulator's disk, and afterwards by the journal,
// which must list the requests in the order they were made (folder, empty file, copy, move,
// refused move, deletes).
TEST_F(TransferTest, ObjectOperationsSendTheirBodiesAndHeaders) {
  const std::string homeId = emu->IdOf("/Home");
  auto folder = api::CreateFolder(api, "New Folder", homeId, token);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(folder->Name, "New Folder");
  EXPECT_TRUE(fs::is_directory(emu->Root() / "Home" / "New Folder"));

  // A name with double quotes travels inside a multipart form and must still arrive unchanged as
  // the stored file name.
  ASSERT_TRUE(api::CreateEmptyFile(api, "say \"hi\".txt", homeId, token).has_value());
  EXPECT_TRUE(fs::exists(emu->Root() / "Home" / "say \"hi\".txt"));

  const std::string fileId = emu->IdOf("/Home/Docs/a.txt");
  // With mode 0 the copy keeps the source in place. "hello" is the content that a.txt holds in the
  // emulator tree.
  ASSERT_TRUE(api::CopyObject(api, fileId, "b.txt", homeId, 0, token).has_value());
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "b.txt"), "hello");
  ASSERT_TRUE(api::MoveObject(api, fileId, "c.txt", homeId, 0, token).has_value());
  EXPECT_FALSE(fs::exists(emu->Root() / "Home" / "Docs" / "a.txt"));
  // An existing name without mode 1 is the service's to refuse.
  auto clash = api::MoveObject(api, emu->IdOf("/Home/b.txt"), "c.txt", homeId, 0, token);
  // The client sends the clashing move as asked. The 409 comes back as an error with the status in
  // its message, and the call does not replace c.txt.
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().message().starts_with("could not move/rename (status 409): "));
  ASSERT_TRUE(api::DeleteObject(api, emu->IdOf("/Home/c.txt"), token).has_value());
  EXPECT_FALSE(fs::exists(emu->Root() / "Home" / "c.txt"));
  // The first 11 characters are exactly "status 404:", so only the prefix is pinned and the body
  // the emulator appends does not matter.
  EXPECT_EQ(api::DeleteObject(api, "nope", token).error().message().substr(0, 11), "status 404:");

  const Json j = Journal();
  // Seven requests were made above, so at least six journal entries must exist before indexes 0 to
  // 2 are read.
  ASSERT_GE(j.size(), 6u);
  // Create folder: one time in all three fields, UTC with milliseconds.
  const Json body = Json::parse(j[0].at("body").get<std::string>());
  EXPECT_EQ(j[0].at("path"), Prefix() + "/files");
  // The body is compared as text, not as parsed JSON, so the key order matters: name, then
  // parentID, then created.
  EXPECT_EQ(j[0].at("body").get<std::string>().find("{\"name\":\"New Folder\",\"parentID\":\"" + homeId +
                                                    "\",\"created\":\""),
            0u);
  EXPECT_EQ(body.at("created"), body.at("modified"));
  EXPECT_EQ(body.at("created"), body.at("accessed"));
  EXPECT_EQ(body.at("attributes"), 0);
  // 10 date characters, the "T", 8 time characters, "." plus 3 digits of milliseconds and a "Z"
  // give 24.
  EXPECT_EQ(body.at("created").get<std::string>().size(), 24u);  // 2024-03-07T09:05:03.042Z
  // The list must match exactly, so any extra header would fail here; the expected names are
  // written lowercase and in alphabetical order.
  EXPECT_EQ(HeaderNames(j[0]),
            (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));

  // The empty file goes as a multipart form (its layout is checked in the unit tests).
  const std::string type = HeaderOf(j[1], "Content-Type");
  EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // Only the boundary's length is pinned: 60 characters after the fixed prefix.
  EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=").size() + 60);

  // A copy's body carries the new name, the target parent and the conflict mode, in that order.
  EXPECT_EQ(j[2].at("body"), "{\"name\":\"b.txt\",\"parentID\":\"" + homeId + "\",\"mode\":0}");
  // None of these object requests may send an Accept header, unlike the lock requests in
  // FileLocks.
  for (const auto& e : j) EXPECT_EQ(HeaderOf(e, "Accept"), "") << e.at("path");
}

// The emulator answers with the forced status and no body unless one is given. The error texts
// show which status each call accepts and how it reports the others.
TEST_F(TransferTest, ObjectOperationStatusRules) {
  const std::string homeId = emu->IdOf("/Home");
  emu->AddFault({{"path", Prefix() + "/files"}, {"method", "POST"}, {"status", 204}});
  // For create folder, 204 is not success: the message ends with ": " and the empty body after it.
  EXPECT_EQ(api::CreateFolder(api, "x", homeId, token).error().message(), "server error 204: ");
  emu->AddFault({{"path", Prefix() + "/files"}, {"method", "POST"}, {"status", 201}});
  // A 201 with an empty body is the accepted status, but the folder JSON cannot be parsed from it,
  // so the result is still an error.
  EXPECT_TRUE(api::CreateFolder(api, "x", homeId, token).error().message().starts_with(
      "could not parse response: "));
  // This fault names no method, so it applies to whatever reaches the upload path. For an empty
  // file, 204 counts as success.
  emu->AddFault({{"path", Prefix() + "/upload"}, {"status", 204}});
  EXPECT_TRUE(api::CreateEmptyFile(api, "e", homeId, token).has_value());
  emu->AddFault({{"path", Prefix() + "/upload"}, {"status", 507}, {"body", "full"}});
  EXPECT_EQ(api::CreateEmptyFile(api, "e", homeId, token).error().message(),
            "failed to create empty file (status 507): full");
  emu->AddFault({{"path", Prefix() + "/files/*/copy"}, {"status", 204}});
  // Mode 1 is used here. A 204 with no body still counts as a successful copy.
  EXPECT_TRUE(api::CopyObject(api, "id", "n", homeId, 1, token).has_value());
  emu->AddFault({{"path", Prefix() + "/files/*/copy"}, {"status", 400}, {"body", "bad"}});
  EXPECT_EQ(api::CopyObject(api, "id", "n", homeId, 1, token).error().message(),
            "could not copy (status 400): bad");
  // A base URL on port 1 of loopback is expected to refuse the connection; the transport failure
  // is reported with the "network error: " prefix and no status.
  EXPECT_TRUE(api::MoveObject("http://127.0.0.1:1/api/v4.3", "i", "n", "p", 0, token)
                  .error()
                  .message()
                  .starts_with("network error: "));
}

// Runs each name on a cleared journal, so entry 0 is always the multipart upload of that name.
TEST_F(TransferTest, EmptyFileNamesThatCouldForgePartHeadersRoundTrip) {
  const std::string homeId = emu->IdOf("/Home");
  // The name holds quotes and CR LF pairs that could end the part header if written raw, plus a
  // literal "%25" to check that the percent sign itself is encoded.
  const std::string forged = "x\"\r\nContent-Type: text\r\n\r\n100%25 \"sure\".txt";
  for (const std::string& name : {std::string("say \"hi\".txt"), forged}) {
    SCOPED_TRACE(name);
    emu->ClearJournal();
    auto made = api::CreateEmptyFile(api, name, homeId, token);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(fs::exists(emu->Root() / "Home" / name));
    std::map<std::string, Json> parts;
    const Json journal = Journal();
    // Parts are keyed by their form name. Exactly two must exist: "metadata" and "filedata".
    for (const auto& p : journal.at(0).at("parts")) parts[p.at("name")] = p;
    ASSERT_EQ(parts.size(), 2u);
    // The metadata keeps the name as it is; the part's filename is encoded.
    EXPECT_EQ(Json::parse(parts["metadata"].at("content").get<std::string>()).at("filename"), name);
    // The filedata part is sent as generic bytes, whatever the name's extension.
    EXPECT_EQ(parts["filedata"].at("contentType"), "application/octet-stream");
    // In the expected text a quote becomes %22, CR becomes %0D, LF becomes %0A and "%" becomes
    // %25, so "%25" turns into "%2525". Spaces and the colon stay as they are.
    if (name == forged)
      EXPECT_EQ(parts["filedata"].at("filename"),
                "x%22%0D%0AContent-Type: text%0D%0A%0D%0A100%2525 %22sure%22.txt");
  }
}

// 12 MiB splits into chunks of 5, 5 and 2 MiB. With no state file present, no probe is sent.
TEST_F(TransferTest, UploadsInFiveMebibyteChunks) {
  const std::string data = RandomBytes(12 * MiB, 1);
  const fs::path src = local / "big.bin";
  WriteAll(src, data);
  const std::string homeId = emu->IdOf("/Home");
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // The empty braces pass a default stop token that is never triggered;
  // CancelledUploadKeepsItsState passes a real one.
  auto st = api::UploadFileResumableRenamed({}, api, src, "big.bin", [&](std::int64_t d, std::int64_t t) {
    reports.emplace_back(d, t);
  }, homeId, token);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "big.bin")), Sha256(data));
  // A finished upload removes its resume state, so a later run cannot try to continue it.
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));

  const Json j = Journal();
  // One init POST and three chunk PUTs, with nothing in between.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].at("method"), "POST");
  EXPECT_EQ(j[0].at("path"), UploadPath());
  const Json meta = Json::parse(j[0].at("body").get<std::string>());
  EXPECT_EQ(meta.at("filename"), "big.bin");
  EXPECT_EQ(meta.at("parentId"), homeId);
  EXPECT_EQ(meta.at("fileSize"), 12 * MiB);
  // The init body asks the service itself to resolve a name conflict, with handling mode 1.
  EXPECT_EQ(meta.at("conflictHandling"), 1);
  EXPECT_EQ(HeaderNames(j[0]), (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));
  // Each range is inclusive: 0 to 5242879 is 5242880 bytes, and the last chunk, 10485760 to
  // 12582911, holds the remaining 2097152 bytes.
  const std::vector<std::string> ranges = {"bytes 0-5242879/12582912", "bytes 5242880-10485759/12582912",
                                           "bytes 10485760-12582911/12582912"};
  for (int i = 0; i < 3; ++i) {
    const Json& c = j[i + 1];
    EXPECT_EQ(c.at("method"), "PUT");
    EXPECT_EQ(HeaderOf(c, "Content-Range"), ranges[i]);
    EXPECT_EQ(HeaderOf(c, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderNames(c), (std::vector<std::string>{"authorization", "content-length", "content-range",
                                                        "content-type", "host"}));
  }
  ASSERT_FALSE(reports.empty());
  // The last report must be (12582912, 12582912), done equal to total.
  EXPECT_EQ(reports.back(), std::make_pair(12 * MiB, 12 * MiB));
  // Progress may repeat a value but never goes back.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
}

// A zero-byte source goes up with no chunk PUT at all, yet the file appears in the emulator.
TEST_F(TransferTest, ConsoleLinesOfAnEmptyUpload) {
  const fs::path src = local / "empty.txt";
  WriteAll(src, "");
  std::ostringstream out;
  {
    console::Capture capture(&out);
    ASSERT_TRUE(api::UploadFileResumable(api, src, emu->IdOf("/Home"), token, nullptr).has_value());
  }
  // No progress bar is printed between the start line and the completion line, only an empty line.
  EXPECT_EQ(out.str(), "\U0001F680 Starting upload: empty.txt (0 B)\n\n\u2705 Upload complete!\n");
  EXPECT_TRUE(fs::exists(emu->Root() / "Home" / "empty.txt"));
  EXPECT_EQ(Puts(Journal()).size(), 0u);
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // Even with no chunk sent, the callback is called exactly once, with (0, 0).
  ASSERT_TRUE(api::UploadFileResumable(api, src, emu->IdOf("/Home"), token, [&](std::int64_t d, std::int64_t t) {
                reports.emplace_back(d, t);
              }).has_value());
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

// The fault cuts the second PUT after 1000 bytes, so the service holds the whole first chunk plus
// 1000 bytes of the second.
TEST_F(TransferTest, InterruptedUploadResumesFromTheProbe) {
  const std::string data = RandomBytes(12 * MiB, 2);
  const fs::path src = local / "resume.bin";
  WriteAll(src, data);
  const std::string homeId = emu->IdOf("/Home");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 1000}});
  auto first = api::UploadFileResumableRenamed({}, api, src, "resume.bin", [](auto, auto) {}, homeId, token);
  ASSERT_FALSE(first.has_value());
  // The offset in the message is where the failing chunk began (5242880), not how far the service
  // got.
  EXPECT_TRUE(first.error().message().starts_with("chunk upload failed at offset 5242880: "))
      << first.error().message();
  // The state file survives the failure; the second run depends on it.
  ASSERT_TRUE(fs::exists(api::ResumeStatePath(src)));

  emu->ClearJournal();
  std::ostringstream out;
  {
    console::Capture capture(&out);
    auto second = api::UploadFileResumableRenamed({}, api, src, "resume.bin", nullptr, homeId, token);
    ASSERT_TRUE(second.has_value()) << second.error().message();
  }
  // The service holds 5243880 bytes, which is about 5.0009 MiB and prints as "5.0 MB".
  EXPECT_TRUE(out.str().starts_with("\U0001F504 Resuming upload from 5.0 MB...\n")) << out.str();
  EXPECT_TRUE(out.str().ends_with("\r\u2B07\uFE0F  [==================================================] 100.0% "
                                  "(12.0 MB / 12.0 MB)   \n\u2705 Upload complete!\n"));
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "resume.bin")), Sha256(data));
  const auto puts = Puts(Journal());
  // The probe plus two chunks, and no POST, because the recorded upload identifier is reused.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(Posts(Journal()), 0);
  EXPECT_EQ(HeaderOf(puts[0], "Content-Range"), "bytes */12582912");
  EXPECT_EQ(HeaderOf(puts[0], "Content-Length"), "0");
  // Resuming at 5243880 gives chunks 5243880 to 10486759 and then 10486760 to 12582911.
  const std::int64_t resumeAt = 5 * MiB + 1000;
  EXPECT_EQ(HeaderOf(puts[1], "Content-Range"),
            "bytes " + std::to_string(resumeAt) + "-" + std::to_string(resumeAt + 5 * MiB - 1) + "/12582912");
  EXPECT_EQ(HeaderOf(puts[2], "Content-Range"),
            "bytes " + std::to_string(resumeAt + 5 * MiB) + "-12582911/12582912");
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));
}

// If the probe's reply carries no Range header, the client cannot learn what the service holds. It
// makes a new init POST and starts again from byte 0.
TEST_F(TransferTest, ProbeWithoutRangeStartsAgain) {
  const std::string data = RandomBytes(6 * MiB, 3);
  const fs::path src = local / "again.bin";
  WriteAll(src, data);
  const std::string homeId = emu->IdOf("/Home");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
  ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "again.bin", [](auto, auto) {}, homeId, token));
  // Read before the second run, to show that a state file did exist for the probe to use.
  const std::string before = ReadAll(api::ResumeStatePath(src));

  emu->ClearJournal();
  // From here on, the emulator's replies to PUTs on the upload path carry no Range header.
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"dropRangeHeader", true}});
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "again.bin", [](auto, auto) {}, homeId, token));
  const Json j = Journal();
  EXPECT_EQ(Posts(j), 1);
  // 6291456 is 6 MiB. The probe still goes first, then the new upload starts at 0.
  EXPECT_EQ(HeaderOf(Puts(j)[0], "Content-Range"), "bytes */6291456");
  EXPECT_EQ(HeaderOf(Puts(j)[1], "Content-Range"), "bytes 0-5242879/6291456");
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "again.bin")), Sha256(data));
  EXPECT_FALSE(before.empty());
}

// Each run cuts the second PUT 10 bytes in, to leave a state file behind and then test whether it
// is reused.
TEST_F(TransferTest, ResumeStateIsTiedToTheDestinationAndTheService) {
  const std::string data = RandomBytes(6 * MiB, 4);
  const fs::path src = local / "moved.bin";
  WriteAll(src, data);
  const std::string homeId = emu->IdOf("/Home"), photosId = emu->IdOf("/Photos");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
  ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "moved.bin", [](auto, auto) {}, homeId, token));

  // Another folder: a new upload, and the file lands where it was asked to.
  emu->ClearJournal();
  // The state was made for Home. Uploading into Photos must make a new upload (one POST, first PUT
  // at 0), not a probe of the old one.
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "moved.bin", [](auto, auto) {}, photosId, token));
  EXPECT_EQ(Posts(Journal()), 1);
  EXPECT_EQ(HeaderOf(Puts(Journal())[0], "Content-Range"), "bytes 0-5242879/6291456");
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Photos" / "moved.bin")), Sha256(data));

  // An upload URL of another origin is never probed with the token.
  const fs::path state = api::ResumeStatePath(src);
  // The state file now names an upload URL on another host and port.
  WriteAll(state, "http://127.0.0.2:9/steal");
  emu->ClearJournal();
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "other.bin", [](auto, auto) {}, homeId, token));
  // The first request the emulator sees is a fresh init POST, not a probe.
  EXPECT_EQ(Journal()[0].at("method"), "POST");

  // An older state file (identifier only) on this service is still probed, but
  // records no digest of what went up: a new upload, not a possible splice.
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
  // A new failed upload leaves a state file in the current format for the lines below to rewrite.
  ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "old.bin", [](auto, auto) {}, homeId, token));
  // The upload identifier is the text before the first newline of the current state file.
  const std::string id = ReadAll(state).substr(0, ReadAll(state).find('\n'));
  // Rewritten as one URL line on this service, with no source digest, in the layout the preceding
  // comment calls older.
  WriteAll(state, api + "/upload/resumable?uploadid=" + id);
  emu->ClearJournal();
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "old.bin", [](auto, auto) {}, homeId, token));
  EXPECT_EQ(Posts(Journal()), 1);
  // The older state is probed once, then the client makes a new POST and sends from 0 rather than
  // trust bytes it cannot check.
  EXPECT_EQ(HeaderOf(Puts(Journal())[0], "Content-Range"), "bytes */6291456");
  EXPECT_EQ(HeaderOf(Puts(Journal())[1], "Content-Range"), "bytes 0-5242879/6291456");
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "old.bin")), Sha256(data));
}

// Both the size and the recorded upload are unchanged; only the content and time differ.
TEST_F(TransferTest, ChangedSourceStartsAgain) {
  const fs::path src = local / "edited.bin";
  WriteAll(src, RandomBytes(6 * MiB, 6));
  const std::string homeId = emu->IdOf("/Home");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
  ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "edited.bin", [](auto, auto) {}, homeId, token));

  // Same size, new content and time: resuming would mix the two versions.
  const std::string edited = RandomBytes(6 * MiB, 7);
  WriteAll(src, edited);
  // The write time is moved 5 s forward so the time also differs from the one recorded in the
  // state.
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
  emu->ClearJournal();
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "edited.bin", [](auto, auto) {}, homeId, token));
  EXPECT_EQ(Posts(Journal()), 1);
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "edited.bin")), Sha256(edited));
}

// Size and time match the recorded state, so only the content can show the difference between the
// two versions.
TEST_F(TransferTest, SourceReplacedBySameSizeAndTimeStartsAgain) {
  const fs::path src = local / "stamped.bin";
  const std::string older = RandomBytes(12 * MiB, 8);
  WriteAll(src, older);
  const auto stamp = fs::last_write_time(src);
  const std::string homeId = emu->IdOf("/Home");
  // With cut 0 the service holds exactly 5242880 bytes; with 1000 it holds 5243880.
  for (const int cut : {0, 1000}) {  // cut at a chunk's end, and inside the next one
    SCOPED_TRACE(cut);
    WriteAll(src, older);
    fs::last_write_time(src, stamp);
    // Removing the state first gives each pass its own fresh upload.
    fs::remove(api::ResumeStatePath(src));
    emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2},
                   {"cutRequestAfter", cut}});
    ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "stamped.bin", [](auto, auto) {}, homeId, token));
    ASSERT_TRUE(fs::exists(api::ResumeStatePath(src)));

    // Another file of the same size with the same time (a copy that kept it).
    const std::string newer = RandomBytes(12 * MiB, 9);
    // Different bytes of the same size, with the original time put back.
    WriteAll(src, newer);
    fs::last_write_time(src, stamp);
    emu->ClearJournal();
    ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "stamped.bin", [](auto, auto) {}, homeId, token));
    EXPECT_EQ(Posts(Journal()), 1);
    // Puts[0] is the probe and Puts[1] begins at 0, so the recorded upload was abandoned in both
    // cut cases.
    EXPECT_EQ(HeaderOf(Puts(Journal())[1], "Content-Range"), "bytes 0-5242879/12582912");
    EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "stamped.bin")), Sha256(newer));
    EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));
  }
}

// Resuming from a point inside a chunk is allowed while the source still holds the bytes the
// service kept, and refused once any of them has changed.
TEST_F(TransferTest, ACutInsideAChunkKeepsWhatArrivedOnlyWhileTheSourceHoldsIt) {
  const std::string homeId = emu->IdOf("/Home");
  const fs::path src = local / "cut.bin";
  // One row per run, with the chunk to cut and an optional byte to alter.
  struct Case {
    const char* what;
    int cutChunk;           // the chunk cut after 1000 bytes
    std::int64_t changeAt;  // a byte changed before the second run (same size and time); -1: none
  };
  const std::vector<Case> cases = {
      {"first chunk, unchanged", 1, -1},
      {"second chunk, changed among the bytes the service kept of it", 2, 5 * MiB + 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = RandomBytes(12 * MiB, 20);
    WriteAll(src, data);
    const auto stamp = fs::last_write_time(src);
    // For chunk 1 the service keeps bytes 0 to 999. For chunk 2 it keeps 5242880 to 5243879, and
    // 5242880 + 500 falls inside that span.
    emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", c.cutChunk}, {"cutRequestAfter", 1000}});
    ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "cut.bin", [](auto, auto) {}, homeId, token));
    if (c.changeAt >= 0) {
      // XOR with 0x55 always changes the byte, and restoring the stamp leaves size and time as
      // recorded, so only content can reveal it.
      data[static_cast<std::size_t>(c.changeAt)] ^= 0x55;
      WriteAll(src, data);
      fs::last_write_time(src, stamp);
    }
    emu->ClearJournal();
    ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "cut.bin", [](auto, auto) {}, homeId, token));
    const Json j = Journal();
    const auto puts = Puts(j);
    ASSERT_GE(puts.size(), 2u);
    EXPECT_EQ(HeaderOf(puts[0], "Content-Range"), "bytes */12582912");
    if (c.changeAt < 0) {
      // Every byte the service kept stays: the rest follows from there.
      const std::int64_t held = (c.cutChunk - 1) * 5 * MiB + 1000;
      EXPECT_EQ(Posts(j), 0);
      EXPECT_EQ(HeaderOf(puts[1], "Content-Range"),
                "bytes " + std::to_string(held) + "-" + std::to_string(held + 5 * MiB - 1) + "/12582912");
    } else {
      // The altered byte lies among the kept ones, so the client makes a new upload and sends from
      // 0.
      EXPECT_EQ(Posts(j), 1);
      EXPECT_EQ(HeaderOf(puts[1], "Content-Range"), "bytes 0-5242879/12582912");
    }
    EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "cut.bin")), Sha256(data));
    EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));
  }
}

// Each case changes the source while its second chunk is held back. The upload must fail and leave
// no state from which the mixed bytes could be resumed.
TEST_F(TransferTest, ASourceWrittenToWhileItGoesUpFails) {
  const std::string homeId = emu->IdOf("/Home");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten", [](const fs::path& p) {
         // The "rewritten" case overwrites 7 bytes at offset 100 without changing the size, inside
         // the chunk already sent.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f << "changed";
       }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 6 * MiB); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = local / "live.bin";
    WriteAll(src, RandomBytes(12 * MiB, 10));
    // Setting the time an hour back gives a write during the upload a clearly different time.
    fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(1));
    emu->ClearJournal();
    // The second chunk is held while the file changes.
    emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"delayMs", 1500}});
    // Waits until the journal shows the second PUT, or at most 400 steps of 10 ms (4 s), then
    // applies the case's change.
    std::thread writer([&] {
      for (int i = 0; i < 400 && Puts(Journal()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(src);
    });
    auto r = api::UploadFileResumableRenamed({}, api, src, "live.bin", [](auto, auto) {}, homeId, token);
    writer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "source changed during upload");
    EXPECT_FALSE(fs::exists(api::ResumeStatePath(src))) << "nothing may resume the mix";
    // Removes this case's delay fault, so the next case installs its own on a clean list.
    emu->ClearFaults();
  }
}

// For each target, a symbolic link is placed where the resume state is written. The client must
// write a regular file at that name, leaving the target untouched.
TEST_F(TransferTest, LinksPlantedAtTheStateNameAreReplacedNeverFollowed) {
  const std::string homeId = emu->IdOf("/Home");
  const fs::path src = local / "up.bin";
  const std::string data = RandomBytes(6 * MiB, 11);
  WriteAll(src, data);
  const fs::path victim = local / "outside" / "victim.txt";
  const fs::path absent = local / "outside" / "created-through-a-link";
  // One target exists and one does not. The second checks that writing the state does not create a
  // file through the link.
  for (const fs::path& target : {victim, absent}) {
    SCOPED_TRACE(target.filename().string());
    WriteAll(victim, "victim");
    fs::remove(api::ResumeStatePath(src));
    fs::create_symlink(target, api::ResumeStatePath(src));
    // Cut in the second chunk, so that the state is written and kept.
    emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
    ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, "up.bin", [](auto, auto) {}, homeId, token));
    EXPECT_EQ(ReadAll(victim), "victim");
    EXPECT_FALSE(fs::exists(absent));
    // symlink_status does not follow links, so a regular file here means the link itself was
    // replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(api::ResumeStatePath(src))));
    // The state written in place of the link is usable: the next run finishes the upload.
    ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, "up.bin", [](auto, auto) {}, homeId, token));
    EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / "up.bin")), Sha256(data));
    EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));
  }
}

TEST_F(TransferTest, AVeryLongNameStillResumes) {
  // The 254-character name leaves little room under a common 255-byte name limit, yet the derived
  // state name must still be creatable.
  const std::string name = std::string(250, 'n') + ".bin";
  const fs::path src = local / name;
  const std::string data = RandomBytes(6 * MiB, 12);
  WriteAll(src, data);
  const std::string homeId = emu->IdOf("/Home");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"nth", 2}, {"cutRequestAfter", 10}});
  ASSERT_FALSE(api::UploadFileResumableRenamed({}, api, src, name, [](auto, auto) {}, homeId, token));
  ASSERT_TRUE(fs::is_regular_file(api::ResumeStatePath(src)));
  emu->ClearJournal();
  ASSERT_TRUE(api::UploadFileResumableRenamed({}, api, src, name, [](auto, auto) {}, homeId, token));
  // No POST on the second run shows that the long-named state was found and resumed.
  EXPECT_EQ(Posts(Journal()), 0);
  EXPECT_EQ(Sha256(ReadAll(emu->Root() / "Home" / name)), Sha256(data));
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(src)));
}

// Local problems are refused before any request, and each service or transport failure maps to its
// own message.
TEST_F(TransferTest, UploadErrors) {
  const std::string homeId = emu->IdOf("/Home");
  EXPECT_EQ(api::UploadFileResumable(api, local, homeId, token, [](auto, auto) {}).error().message(),
            "cannot upload a directory: " + local.string());
  EXPECT_FALSE(api::UploadFileResumable(api, local / "missing", homeId, token, [](auto, auto) {}));
  // A pipe would block the open for ever: refused before anything is sent.
  ASSERT_EQ(::mkfifo((local / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(api::UploadFileResumable(api, local / "pipe", homeId, token, [](auto, auto) {}).error().message(),
            "file error: not a regular file: " + (local / "pipe").string());
  // None of the three refused sources produced a request.
  EXPECT_TRUE(Journal().empty());

  const fs::path src = local / "f.txt";
  WriteAll(src, "abc");
  emu->AddFault({{"method", "POST"}, {"path", UploadPath()}, {"status", 403}, {"body", "quota"}});
  EXPECT_EQ(api::UploadFileResumable(api, src, homeId, token, [](auto, auto) {}).error().message(),
            "init error 403: quota");
  // The body is a JSON empty string, so no upload identifier can be taken from the 200 reply.
  emu->AddFault({{"method", "POST"}, {"path", UploadPath()}, {"status", 200}, {"body", "\"\""}});
  EXPECT_EQ(api::UploadFileResumable(api, src, homeId, token, [](auto, auto) {}).error().message(),
            "failed to parse uploadId from response");
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"status", 500}, {"body", "nope"}});
  EXPECT_EQ(api::UploadFileResumable(api, src, homeId, token, [](auto, auto) {}).error().message(),
            "chunk error 500 at offset 0: nope");
  EXPECT_TRUE(fs::exists(api::ResumeStatePath(src)));
  // An unreachable base URL fails at the init step with the "init failed: " prefix, not "network
  // error: ".
  EXPECT_TRUE(api::UploadFileResumable("http://127.0.0.1:1/api/v4.3", src, homeId, token, [](auto, auto) {})
                  .error()
                  .message()
                  .starts_with("init failed: "));
}

// A folder placed at the state or record name neither makes the transfer fail nor gets removed.
TEST_F(TransferTest, FoldersWhereStateFilesBelongNeitherThrowNorVanish) {
  const std::string homeId = emu->IdOf("/Home");
  const fs::path src = local / "s.bin";
  WriteAll(src, "some bytes");
  fs::create_directories(api::ResumeStatePath(src));
  ASSERT_TRUE(api::UploadFileResumable(api, src, homeId, token, [](auto, auto) {}));
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "s.bin"), "some bytes");
  EXPECT_TRUE(fs::is_directory(api::ResumeStatePath(src)));
  // A garbage state file is just not used.
  fs::remove(api::ResumeStatePath(src));
  // The explicit length keeps the embedded zero byte that would otherwise end the string early.
  WriteAll(api::ResumeStatePath(src), std::string("\xff\x00\nnot json", 12));
  emu->ClearJournal();
  ASSERT_TRUE(api::UploadFileResumable(api, src, homeId, token, [](auto, auto) {}));
  // The unreadable state is ignored, so a fresh upload with one POST follows.
  EXPECT_EQ(Posts(Journal()), 1);

  // The same for the partial download's record.
  const fs::path dest = local / "back.bin";
  fs::create_directories(api::PartialRecordPath(dest));
  // "x" is passed as the modification time, and an unreadable time still lets the download finish.
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, emu->IdOf("/Home/s.bin"), dest, [](auto, auto) {}, token, "x"));
  EXPECT_EQ(ReadAll(dest), "some bytes");
  EXPECT_FALSE(fs::exists(api::PartialDownloadPath(dest)));
  // The folder at the record name is left in place after the download completes.
  EXPECT_TRUE(fs::is_directory(api::PartialRecordPath(dest)));
}

// A stop requested during a chunk must end the upload as a failure but leave the state so it can
// be resumed.
TEST_F(TransferTest, CancelledUploadKeepsItsState) {
  const fs::path src = local / "c.bin";
  WriteAll(src, RandomBytes(6 * MiB, 5));
  std::stop_source stop;
  // Every PUT waits 1.5 s, so the stop at 300 ms arrives while the first chunk is in flight.
  emu->AddFault({{"method", "PUT"}, {"path", UploadPath()}, {"delayMs", 1500}});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto st = api::UploadFileResumableRenamed(stop.get_token(), api, src, "c.bin", [](auto, auto) {},
                                            emu->IdOf("/Home"), token);
  stopper.join();
  ASSERT_FALSE(st.has_value());
  // Cancellation is reported like a chunk failure at offset 0, with "operation cancelled" as its
  // cause.
  EXPECT_EQ(st.error().message(), "chunk upload failed at offset 0: operation cancelled");
  EXPECT_TRUE(fs::exists(api::ResumeStatePath(src)));
}

// Each test starts with a 3145851-byte remote file (3 MiB + 123), its identifier and modification
// time resolved, the local names fixed, and an empty journal.
class DownloadTest : public EmuTest {
 protected:
  void SetUp() override {
    EmuTest::SetUp();
    data = RandomBytes(3 * MiB + 123, 7);
    WriteAll(emu->Root() / "Home" / "d.bin", data);
    fileId = emu->IdOf("/Home/d.bin");
    // The modification time reported by the service is what a partial record must match before
    // partial bytes are reused.
    modified = api::ResolveItem(api, token, "/Home/d.bin")->Modified;
    dest = local / "d.bin";
    part = api::PartialDownloadPath(dest);
    record = api::PartialRecordPath(dest);
    emu->ClearJournal();
  }
  // Keeps only requests under the download path, dropping the lookup made in SetUp and any other
  // call.
  std::vector<Json> Gets() {
    std::vector<Json> out;
    for (const auto& e : Journal())
      if (e.at("path").get<std::string>().starts_with(Prefix() + "/download/")) out.push_back(e);
    return out;
  }
  // A partial file as an earlier call would have left it.
  void LeavePartial(const std::string& bytes, const api::PartialRecord& rec) {
    // The partial bytes and their record are written as a pair, in the record's own format.
    WriteAll(part, bytes);
    WriteAll(record, api::FormatPartialRecord(rec));
  }
  // True only when both the partial file and its record are gone.
  bool NoPartialLeft() const { return !fs::exists(part) && !fs::exists(record); }
  // Downloads with no progress callback and the fixture's time, capturing console output; pass a
  // string to receive it.
  Status Download(std::string* console = nullptr) {
    std::ostringstream out;
    console::Capture capture(&out);
    auto st = api::DownloadFileToDisk({}, api, fileId, dest, nullptr, token, modified);
    if (console) *console = out.str();
    return st;
  }
  std::string data, fileId, modified;
  fs::path dest, part, record;
};

TEST_F(DownloadTest, CutDownloadResumesWithARangeAndLeavesTheTargetWholeMeanwhile) {
  WriteAll(dest, "the old local file");
  // The response is cut after 1000000 bytes, so part of the file arrives and the rest does not.
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"cutResponseAfter", 1000000}});
  auto first = api::DownloadFileToDisk({}, api, fileId, dest, [](auto, auto) {}, token, modified);
  ASSERT_FALSE(first.has_value());
  // Until a download completes, the target keeps its old content; the bytes so far live only in
  // the partial file.
  EXPECT_EQ(ReadAll(dest), "the old local file");
  const auto partial = fs::file_size(part);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, data.size());
  // The record stores identifier, full size and modification time, the three values the next run
  // compares.
  EXPECT_EQ(api::ParsePartialRecord(ReadAll(record)),
            (api::PartialRecord{fileId, static_cast<std::int64_t>(data.size()), modified}));

  std::string out;
  ASSERT_TRUE(Download(&out));
  EXPECT_EQ(ReadAll(dest), data);
  EXPECT_TRUE(NoPartialLeft());
  const auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(HeaderOf(gets[0], "Range"), "");
  // The last 64 KiB the partial file holds come again, to be compared.
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "bytes=" + std::to_string(partial - 65536) + "-");
  // Only authorization, host and range are sent. If 1000000 bytes had been kept, the range would
  // begin at 1000000 - 65536 = 934464.
  EXPECT_EQ(HeaderNames(gets[1]), (std::vector<std::string>{"authorization", "host", "range"}));
  EXPECT_TRUE(out.starts_with("   Resuming from ")) << out;
  EXPECT_TRUE(out.ends_with("100.0% (3.0 MB / 3.0 MB)   \n")) << out;
}

// A target of 4096 bytes too many, half the size, or empty must end with exactly the remote bytes,
// fetched whole in one GET.
TEST_F(DownloadTest, OverwritingALongerOrShorterLocalFileGivesExactlyTheRemoteBytes) {
  for (const std::size_t size : {data.size() + 4096, data.size() / 2, std::size_t{0}}) {
    SCOPED_TRACE(size);
    WriteAll(dest, std::string(size, 'L'));
    emu->ClearJournal();
    ASSERT_TRUE(Download());
    EXPECT_EQ(ReadAll(dest), data);
    EXPECT_TRUE(NoPartialLeft());
    ASSERT_EQ(Gets().size(), 1u);
    EXPECT_EQ(HeaderOf(Gets()[0], "Range"), "");  // a local file is never continued
  }
}

// In the first three cases the record rules out reuse, so a single GET without a range follows. In
// the fourth the sizes differ, so the rest is asked for, refused by its Content-Range, and fetched
// again from 0.
TEST_F(DownloadTest, APartialFileOfAnotherVersionIsNeverSpliced) {
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::string stale(1000, 'S');
  struct Case {
    const char* what;
    std::string recordText;
    bool ranged;  // the service is asked for the rest, then refuses it by its Content-Range
  };
  const std::vector<Case> cases = {
      {"older modification time", api::FormatPartialRecord({fileId, size, "2001-01-01T00:00:00.000Z"}), false},
      {"another file", api::FormatPartialRecord({"other", size, modified}), false},
      {"unknown size", api::FormatPartialRecord({fileId, -1, modified}), false},
      {"another size", api::FormatPartialRecord({fileId, size + 7, modified}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(part, stale);
    if (c.recordText.empty()) fs::remove(record);
    else WriteAll(record, c.recordText);
    emu->ClearJournal();
    std::string out;
    ASSERT_TRUE(Download(&out));
    EXPECT_EQ(ReadAll(dest), data);
    EXPECT_TRUE(NoPartialLeft());
    const auto gets = Gets();
    // Two GETs only in the case where a range was tried first; the final GET never carries a
    // range.
    ASSERT_EQ(gets.size(), c.ranged ? 2u : 1u);
    EXPECT_EQ(HeaderOf(gets.back(), "Range"), "");
    EXPECT_EQ(out.starts_with("   (Existing file detected, restarting download from 0...)\n"), c.ranged) << out;
  }
  // A partial file with no record of ours, or a record this program did not
  // write, is the user's: left as it is, and the download still completes.
  for (const std::string recordText : {std::string("\x01garbage{"), std::string()}) {
    // A garbage record, or no record at all: the stale partial file is not treated as the
    // program's own.
    SCOPED_TRACE(recordText.empty() ? "no record" : "garbage record");
    WriteAll(part, stale);
    if (recordText.empty()) fs::remove(record);
    else WriteAll(record, recordText);
    fs::remove(dest);
    emu->ClearJournal();
    ASSERT_TRUE(Download());
    EXPECT_EQ(ReadAll(dest), data);
    // The partial file the program did not make keeps its stale bytes after the download.
    EXPECT_EQ(ReadAll(part), stale);
    EXPECT_EQ(fs::exists(record), !recordText.empty());
    if (!recordText.empty()) EXPECT_EQ(ReadAll(record), recordText);
    EXPECT_EQ(HeaderOf(Gets().at(0), "Range"), "");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dest.parent_path())) ++entries;
    // Target plus stale partial file, plus the garbage record when there is one: nothing else may
    // remain in the folder.
    EXPECT_EQ(entries, recordText.empty() ? 2u : 3u) << "no private partial file left behind";
  }
  fs::remove(part);
  fs::remove(record);
  // An empty remote modification time cannot vouch for the partial bytes either.
  LeavePartial(stale, {fileId, size, ""});
  // An empty remote time cannot match the record, so the download starts from 0.
  emu->ClearJournal();
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, dest, [](auto, auto) {}, token, ""));
  EXPECT_EQ(ReadAll(dest), data);
  EXPECT_EQ(HeaderOf(Gets().at(0), "Range"), "");
}

TEST_F(DownloadTest, RestartsWhenTheRangeCannotBeServed) {
  // The first 200000 bytes match the remote file, but the emulator answers the ranged GET with
  // 416.
  LeavePartial(data.substr(0, 200000), {fileId, static_cast<std::int64_t>(data.size()), modified});
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"status", 416}});
  std::string out;
  ASSERT_TRUE(Download(&out));
  // After the notice, the output continues with a carriage return for the progress line of the
  // full GET.
  EXPECT_TRUE(out.starts_with("   (Existing file detected, restarting download from 0...)\n\r")) << out;
  EXPECT_EQ(ReadAll(dest), data);
  EXPECT_TRUE(NoPartialLeft());
  const auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].at("status"), 416);
  EXPECT_EQ(HeaderOf(gets[1], "Range"), "");

  // Complete already but not yet in place: only the overlap comes again.
  LeavePartial(data, {fileId, static_cast<std::int64_t>(data.size()), modified});
  // The partial file already holds every byte, so only the last 65536 bytes are fetched, from
  // 3145851 - 65536 = 3080315, to compare them before the file is moved into place.
  fs::remove(dest);
  emu->ClearJournal();
  ASSERT_TRUE(Download(&out));
  EXPECT_EQ(ReadAll(dest), data);
  EXPECT_TRUE(NoPartialLeft());
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(HeaderOf(Gets()[0], "Range"), "bytes=" + std::to_string(data.size() - 65536) + "-");
}

TEST_F(DownloadTest, APartialFileOfAnotherVersionWithTheSameSizeAndTimeIsCaughtByTheOverlap) {
  // What an earlier version of the file left: same identifier, size and time.
  std::string older = data;
  // Alters bytes 0, 4096, 8192 and so on, so any overlap of 4096 bytes or more includes at least
  // one altered byte.
  for (std::size_t i = 0; i < older.size(); i += 4096) older[i] ^= 0x5a;
  for (const std::size_t have : {std::size_t{1000000}, std::size_t{30000}}) {
    SCOPED_TRACE(have);
    LeavePartial(older.substr(0, have), {fileId, static_cast<std::int64_t>(data.size()), modified});
    fs::remove(dest);
    emu->ClearJournal();
    std::string out;
    ASSERT_TRUE(Download(&out));
    EXPECT_EQ(ReadAll(dest), data);
    EXPECT_TRUE(NoPartialLeft());
    const auto gets = Gets();
    ASSERT_EQ(gets.size(), 2u);
    // With 1000000 bytes kept the range starts at 934464. With 30000, fewer than 65536, the whole
    // kept part is compared, from 0.
    EXPECT_EQ(HeaderOf(gets[0], "Range"), "bytes=" + std::to_string(have > 65536 ? have - 65536 : 0) + "-");
    EXPECT_EQ(HeaderOf(gets[1], "Range"), "");
    EXPECT_TRUE(out.starts_with("   Resuming from ")) << out;
    // The resume notice comes first; the restart notice follows when the overlap does not match.
    EXPECT_NE(out.find("   (Existing file detected, restarting download from 0...)\n"), std::string::npos) << out;
  }
}

TEST_F(DownloadTest, ServerIgnoringRangeRewritesTheWholeFile) {
  // The partial file holds 100000 wrong bytes, and the server replies with the whole file instead
  // of the range.
  LeavePartial(std::string(100000, 'z'), {fileId, static_cast<std::int64_t>(data.size()), modified});
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"ignoreRange", true}});
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, dest, [&](std::int64_t d, std::int64_t t) {
    reports.emplace_back(d, t);
  }, token, modified));
  EXPECT_EQ(ReadAll(dest), data);
  ASSERT_EQ(Gets().size(), 1u);
  // 100000 - 65536 = 34464 is the start asked for. A single GET shows that the full reply replaced
  // the partial bytes with no second request.
  EXPECT_EQ(HeaderOf(Gets()[0], "Range"), "bytes=" + std::to_string(100000 - 65536) + "-");
  ASSERT_FALSE(reports.empty());
  const auto size = static_cast<std::int64_t>(data.size());
  // Progress ends at the full size, because the whole body was written from 0.
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
}

// A link is placed at the partial file, the record or the target. The download must not read or
// write through it, and must end with a regular file holding the remote bytes.
TEST_F(DownloadTest, LinksPlantedAtOurNamesAreReplacedNeverFollowed) {
  const fs::path victim = local / "outside" / "victim.txt";
  const fs::path absent = local / "outside" / "created-through-a-link";
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  struct Case {
    const char* what;
    fs::path at;      // where the link is planted
    bool validRecord;  // a record of ours names the file, as after a cut download
  };
  const std::vector<Case> cases = {
      {"partial", part, false}, {"partial with a record", part, true}, {"record", record, false}, {"target", dest, false}};
  for (const auto& c : cases) {
    for (const fs::path& target : {victim, absent}) {
      SCOPED_TRACE(std::string(c.what) + " -> " + target.filename().string());
      WriteAll(victim, "victim");
      fs::remove(part);
      fs::remove(record);
      fs::remove(dest);
      // With a valid record, the link at the partial name looks like a partial download of ours,
      // which the client still must not continue through.
      if (c.validRecord) WriteAll(record, api::FormatPartialRecord({fileId, size, modified}));
      fs::create_symlink(target, c.at);
      ASSERT_TRUE(Download());
      EXPECT_EQ(ReadAll(victim), "victim");
      EXPECT_FALSE(fs::exists(absent));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
      EXPECT_EQ(ReadAll(dest), data);
      EXPECT_TRUE(NoPartialLeft());
    }
  }
  // A hard link at the partial name, to a file that even begins with the
  // remote bytes (so the overlap matches): never continued in place.
  const fs::path twin = local / "outside" / "twin.bin";
  // The twin begins with the first 1000 remote bytes, so the overlap would match if the hard link
  // were used.
  WriteAll(twin, data.substr(0, 1000));
  fs::remove(dest);
  fs::remove(part);
  WriteAll(record, api::FormatPartialRecord({fileId, size, modified}));
  fs::create_hard_link(twin, part);
  ASSERT_TRUE(Download());
  // The twin is untouched, so the bytes were not appended through the shared file.
  EXPECT_EQ(ReadAll(twin), data.substr(0, 1000));
  EXPECT_EQ(ReadAll(dest), data);
  EXPECT_TRUE(NoPartialLeft());

  // A cut download through a planted partial link keeps its bytes in a file of its own.
  WriteAll(victim, "victim");
  fs::remove(dest);
  fs::create_symlink(victim, part);
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"cutResponseAfter", 100000}});
  ASSERT_FALSE(Download());
  EXPECT_EQ(ReadAll(victim), "victim");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part)));
}

TEST_F(DownloadTest, AFolderAtTheTargetNameIsRefusedBeforeAnyTransfer) {
  fs::create_directories(dest / "inside");
  auto r = Download();
  ASSERT_FALSE(r.has_value());
  // The check runs before any GET: no request, no partial file, and the folder with its contents
  // stays.
  EXPECT_TRUE(r.error().message().starts_with("file error: a folder has the name ")) << r.error().message();
  EXPECT_TRUE(Gets().empty());
  EXPECT_TRUE(NoPartialLeft());
  EXPECT_TRUE(fs::is_directory(dest / "inside"));
}

TEST_F(DownloadTest, StatusesAndModificationTimes) {
  // 10:20:30.5 at +02:00 is 08:20:30.5 UTC, 1623745230500 ms after the epoch.
  const std::string modified = "2021-06-15T10:20:30.5+02:00";
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, dest, [](auto, auto) {}, token, modified));
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(dest));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count(),
            1623745230500);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Whole seconds and the half second, as 500000000 ns, are applied to the access time as well.
  EXPECT_EQ(st.st_atim.tv_sec, 1623745230);  // the access time too
  EXPECT_EQ(st.st_atim.tv_nsec, 500000000);
  // An unreadable time leaves the file's times alone.
  const auto before = fs::last_write_time(dest);
  // Neither an unreadable nor an empty time string changes the file's times.
  api::applyModTime(dest, "not a time");
  api::applyModTime(dest, "");
  EXPECT_EQ(fs::last_write_time(dest), before);

  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"status", 403}, {"body", "denied"}});
  // With the 403, no target and no partial file are created.
  EXPECT_EQ(api::DownloadFileToDisk({}, api, fileId, local / "x", [](auto, auto) {}, token, "").error().message(),
            "status 403: denied");
  EXPECT_FALSE(fs::exists(local / "x"));
  EXPECT_FALSE(fs::exists(api::PartialDownloadPath(local / "x")));
  // A target name near the length limit still has room for its partial file.
  const fs::path longName = local / std::string(250, 'n');
  // A 250-character target still has room for its partial name.
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, longName, [](auto, auto) {}, token, modified));
  EXPECT_EQ(ReadAll(longName), data);

  // A plain 416 (no range asked) means there is nothing left to fetch.
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"status", 416}});
  // Without a range asked, a 416 ends the call as success with the "already up to date" line.
  std::ostringstream out;
  {
    console::Capture capture(&out);
    ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, local / "y", nullptr, token, ""));
  }
  EXPECT_EQ(out.str(), "   (File already up to date)\n");

  EXPECT_TRUE(api::DownloadFileToDisk({}, "http://127.0.0.1:1/api/v4.3", fileId, local / "z", [](auto, auto) {},
                                      token, "")
                  .error()
                  .message()
                  .starts_with("network error: "));
  // A parent folder that does not exist fails with the "file error: " prefix.
  EXPECT_TRUE(api::DownloadFileToDisk({}, api, fileId, local / "no" / "such" / "dir", [](auto, auto) {}, token, "")
                  .error()
                  .message()
                  .starts_with("file error: "));
}

// Without a Content-Length, the reported total is -1, while the bytes still arrive complete.
TEST_F(DownloadTest, UnknownLengthReportsMinusOne) {
  emu->AddFault({{"method", "GET"}, {"path", Prefix() + "/download/files/*"}, {"omitContentLength", true}});
  std::vector<std::int64_t> totals;
  ASSERT_TRUE(api::DownloadFileToDisk({}, api, fileId, dest, [&](std::int64_t, std::int64_t t) {
    totals.push_back(t);
  }, token, ""));
  EXPECT_EQ(ReadAll(dest), data);
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), -1);
}

// DownloadFile writes the body to standard output, captured here. A 404 gives "status 404" with no
// body appended.
TEST_F(DownloadTest, DownloadToStandardOutput) {
  std::ostringstream out;
  {
    console::Capture capture(&out);
    ASSERT_TRUE(api::DownloadFile(api, fileId, token));
  }
  EXPECT_EQ(out.str(), data);
  EXPECT_EQ(api::DownloadFile(api, "missing", token).error().message(), "status 404");
}

// Uses the plain fixture. A second owner's lock is refused with 409, and after the delete the
// lookup succeeds with no lock.
TEST_F(EmuTest, FileLocks) {
  const std::string fileId = emu->IdOf("/Home/Docs/a.txt");
  auto lockId = api::CreateFileLock(api, token, fileId, "alice@pc");
  ASSERT_TRUE(lockId.has_value()) << lockId.error().message();
  EXPECT_FALSE(lockId->empty());

  auto again = api::CreateFileLock(api, token, fileId, "bob@pc");
  ASSERT_FALSE(again.has_value());
  // The emulator refuses the second owner while alice's lock is held.
  EXPECT_TRUE(again.error().message().starts_with("server error 409: ")) << again.error().message();
  auto holder = api::GetFileLock(api, token, fileId);
  ASSERT_TRUE(holder.has_value());
  // The outer value is the request's result and the inner one is whether a lock exists.
  ASSERT_TRUE(holder->has_value());
  EXPECT_EQ((*holder)->Owner, "alice@pc");
  EXPECT_EQ((*holder)->Id, *lockId);

  EXPECT_TRUE(api::UpdateFileLock(api, token, fileId, *lockId));
  emu->AddFault({{"method", "PUT"}, {"path", Prefix() + "/filelocks/*"}, {"status", 201}});
  // An update accepts only its normal status: a 201 is reported as a server error with an empty
  // body.
  EXPECT_EQ(api::UpdateFileLock(api, token, fileId, *lockId).error().message(), "server error 201: ");
  EXPECT_TRUE(api::DeleteFileLock(api, token, fileId, *lockId));
  auto none = api::GetFileLock(api, token, fileId);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const Json j = Journal();
  const Json body = Json::parse(j[0].at("body").get<std::string>());
  // The create body starts with an expiry field, checked as text before the body is parsed.
  EXPECT_EQ(j[0].at("body").get<std::string>().find("{\"expire\":\""), 0u);
  EXPECT_EQ(body.at("owner"), "alice@pc");
  // Every lock request sends Accept: application/json, unlike the object operations above.
  for (const auto& e : j) EXPECT_EQ(HeaderOf(e, "Accept"), "application/json");
}

}  // namespace
}  // namespace hv::apitest
