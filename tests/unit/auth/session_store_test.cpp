/*
 * Tests the stored session: a StoredSession becomes compact JSON, sealed with a key from the
 * machine identifier or else the host name. It is written owner-only to .halvora_session.bin in
 * the home folder and read back. The fixture points HOME, or USERPROFILE on Windows, at a fresh
 * folder per test. The tests cover JSON shape and older forms, fresh bytes per save, truncation,
 * damaged files, non-file paths, the size cap, key derivation and a decrypt by an outside script.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

#include "auth/crypto.h"
#include "auth/session.h"
#include "auth/session_internal.h"
#include "platform/platform.h"

namespace hv::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file; a missing one gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const fs::path& p, const std::string& data) {
  // Truncates, so the new bytes replace the old entirely.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

StoredSession Sample() {
  StoredSession s;
  s.Token.AccessToken = "access-1";
  s.Token.TokenType = "Bearer";
  s.Token.RefreshToken = "refresh-1";
  // 12:00:00.250 UTC, which with the one-hour offset is written as 13:00:00.25+01:00 below.
  s.Token.Expiry = time_point_cast<system_clock::duration>(sys_days{year{2026} / 3 / 1} + hours{12} +
                                                          milliseconds{250});
  s.Token.ExpiryUtcOffset = hours{1};
  s.Token.ExpiresIn = 3600;
  s.ApiURL = "https://api.example.test/v4.3";
  s.WebURL = "https://web.example.test";
  s.IdentityOrigin = "https://id.example.test";
  return s;
}

// Each test gets its own home folder.
class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep runs apart, and leftovers are removed before use.
    home_ = fs::temp_directory_path() / ("hv-auth-home-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Saved before the change so TearDown can restore it; an unset variable returns as empty.
    oldHome_ = platform::GetEnv(HomeVar());
    platform::SetEnv(HomeVar(), home_.string(), true);
  }
  void TearDown() override {
    platform::SetEnv(HomeVar(), oldHome_.value_or(""), true);
    fs::remove_all(home_);
  }
  fs::path File() const { return home_ / ".halvora_session.bin"; }
  static const char* HomeVar() { return platform::IsWindows() ? "USERPROFILE" : "HOME"; }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(SessionStore, SavedSessionLoadsBackUnchanged) {
  // The path follows the home variable at call time.
  EXPECT_EQ(getTokenPath(), File());
  ASSERT_TRUE(SaveSession(Sample()));
  auto loaded = LoadSessionFromDisk();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, Sample());
  EXPECT_EQ(loaded->Username, "");
  if (!platform::IsWindows()) {  // Windows keeps no such bits; the profile folder's ACL guards it
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SessionStore, JsonTextIsCompactInKeyOrderWithOmissions) {
  // Keys follow a fixed order, and empty token fields and an empty identityOrigin are left out. A
  // zero expiry is written as year one in UTC, and a default session writes a null token.
  EXPECT_EQ(SessionToJson(Sample()),
            R"({"token":{"access_token":"access-1","token_type":"Bearer","refresh_token":"refresh-1",)"
            R"("expiry":"2026-03-01T13:00:00.25+01:00","expires_in":3600},)"
            R"("apiUrl":"https://api.example.test/v4.3","webUrl":"https://web.example.test",)"
            R"("username":"","identityOrigin":"https://id.example.test"})");

  StoredSession bare;
  bare.Token.AccessToken = "a";
  bare.ApiURL = "u";
  EXPECT_EQ(SessionToJson(bare),
            R"({"token":{"access_token":"a","expiry":"0001-01-01T00:00:00Z"},"apiUrl":"u","webUrl":"","username":""})");
  EXPECT_EQ(SessionToJson(StoredSession{}), R"({"token":null,"apiUrl":"","webUrl":"","username":""})");
}

TEST_F(SessionStore, ReadsOlderAndForeignShapes) {
  // A file written before the issuing origin was recorded, with an unknown key
  // and a token without expiry.
  auto s = SessionFromJson(R"({"token":{"access_token":"a","expiry":"0001-01-01T00:00:00Z"},"apiUrl":"u",)"
                           R"("webUrl":null,"username":"","extra":[1,2]})");
  // A null webUrl and unknown keys are accepted, and a year-one expiry reads back as no expiry.
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token.AccessToken, "a");
  EXPECT_FALSE(s->Token.Expiry);
  EXPECT_EQ(s->IdentityOrigin, "");
  // A wrongly typed access token or an unreadable expiry fails the load.
  EXPECT_FALSE(SessionFromJson(R"({"token":{"access_token":5}})"));
  EXPECT_FALSE(SessionFromJson(R"({"token":{"access_token":"a","expiry":"yesterday"}})"));
  // Found by fuzzing: a number past the double range made the parser throw
  // something other than a parse error.
  EXPECT_FALSE(SessionFromJson(R"({"token":{"expires_in":88888888888888888e8888}})"));
  // An out-of-range number must come back as an error, at the top level too.
  EXPECT_FALSE(SessionFromJson("88888888888888888e8888"));
}

TEST_F(SessionStore, TwoSavesHaveSameLengthButDifferentBytes) {
  ASSERT_TRUE(SaveSession(Sample()));
  const std::string first = ReadFile(File());
  ASSERT_TRUE(SaveSession(Sample()));
  const std::string second = ReadFile(File());
  // The sealed file is the JSON plus 28 bytes, and a fresh nonce makes each save's bytes differ.
  EXPECT_EQ(first.size(), SessionToJson(Sample()).size() + 28);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NE(first, second);
}

TEST_F(SessionStore, SavingShorterSessionReplacesWholeContent) {
  ASSERT_TRUE(SaveSession(Sample()));
  StoredSession small;
  small.ApiURL = "x";
  ASSERT_TRUE(SaveSession(small));
  // The size matches the short session, so nothing of the longer one is left at the end.
  EXPECT_EQ(fs::file_size(File()), SessionToJson(small).size() + 28);
  EXPECT_EQ(LoadSessionFromDisk().value(), small);
}

TEST_F(SessionStore, DamagedOrForeignFilesFailToDecrypt) {
  ASSERT_TRUE(SaveSession(Sample()));
  const std::string good = ReadFile(File());

  // 11 bytes is too short to be ciphertext at all.
  WriteFile(File(), good.substr(0, 11));
  EXPECT_EQ(LoadSessionFromDisk().error().message(), "decryption failed: malformed ciphertext");

  std::string flipped = good;
  // One flipped bit fails authentication.
  flipped[20] ^= 0x40;
  WriteFile(File(), flipped);
  EXPECT_EQ(LoadSessionFromDisk().error().message(), "decryption failed: message authentication failed");

  // Same layout, key bound to another machine's identifier.
  const std::string otherKey = crypto::Sha256(crypto::Hex(crypto::HmacSha256("another-machine", "hvcli")));
  WriteFile(File(), crypto::Seal(otherKey, SessionToJson(Sample())).value());
  EXPECT_EQ(LoadSessionFromDisk().error().message(), "decryption failed: message authentication failed");
}

TEST_F(SessionStore, NullJsonLoadsAsEmptySession) {
  // A sealed JSON null loads as an empty session rather than failing.
  WriteFile(File(), encrypt("null", getMachineKey().value()).value());
  auto loaded = LoadSessionFromDisk();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->HasToken());
  EXPECT_EQ(*loaded, StoredSession{});
}

TEST_F(SessionStore, MissingFileFailsToLoadAndClearsQuietly) {
  // With no file, loading fails but clearing succeeds, both before and after a save.
  EXPECT_FALSE(LoadSessionFromDisk());
  EXPECT_TRUE(ClearLocalToken());
  ASSERT_TRUE(SaveSession(Sample()));
  EXPECT_TRUE(ClearLocalToken());
  EXPECT_FALSE(fs::exists(File()));

  // A path that cannot be looked at is a failure, not a missing file. Windows
  // reports a path through a file as not found, so there it is one.
  WriteFile(home_ / "plain", "x");
  platform::SetEnv(HomeVar(), (home_ / "plain").string(), true);
  // Home now names a regular file, so the session path runs through it. On Windows that is not
  // found and clearing succeeds; elsewhere it fails.
  EXPECT_EQ(ClearLocalToken().has_value(), platform::IsWindows());
}

TEST_F(SessionStore, AnythingButAFileInItsPlaceIsAnErrorNeverAnException) {
  // A folder: reading must not throw, and logout must not delete it, even empty.
  fs::create_directories(File());
  const std::string path = File().string();
  // Both report the path and reason instead of throwing, and the folder survives the failed clear.
  EXPECT_EQ(LoadSessionFromDisk().error().message(), "read " + path + ": is a directory");
  EXPECT_EQ(ClearLocalToken().error().message(), "remove " + path + ": is a directory");
  EXPECT_TRUE(fs::is_directory(File()));
  EXPECT_FALSE(SaveSession(Sample()));
  fs::remove(File());

  // A link to nowhere, and garbage far larger than any session.
  if (!platform::IsWindows()) {  // the Windows C++ runtime here makes no symbolic links
    fs::create_symlink(home_ / "nowhere", File());
    // A dangling link fails at open, with the path in the message.
    EXPECT_TRUE(LoadSessionFromDisk().error().message().starts_with("open " + path + ": "));
    fs::remove(File());
  }
  WriteFile(File(), std::string(2 * 1024 * 1024, '\x7f'));
  // Files over 1048576 bytes are refused at read time.
  EXPECT_EQ(LoadSessionFromDisk().error().message(), "read " + path + ": larger than 1048576 bytes");
}

TEST_F(SessionStore, KeyIsBoundToMachineIdentifier) {
  auto key = getMachineKey();
  ASSERT_TRUE(key);
  std::string binding;
  // The key is SHA-256 of the hex HMAC of the machine identifier with hvcli, or of the host name
  // when there is no identifier.
  if (auto id = platform::MachineId(); id && !id->empty()) {
    binding = crypto::Hex(crypto::HmacSha256(*id, "hvcli"));
  } else {
    binding = platform::HostName().value();
  }
  EXPECT_EQ(*key, crypto::Sha256(binding));
}

// Another implementation of AES-GCM reads the file back: proves the layout.
TEST_F(SessionStore, IndependentDecryptReadsTheJson) {
  // Not through __FILE__: with a compiler cache it may be relative to the build folder.
  const fs::path script = fs::path(HV_FIXTURES_DIR).parent_path() / "unit" / "auth" / "decrypt_session.py";
  if (platform::IsWindows()) {
    GTEST_SKIP() << "the Windows build's files are decrypted on the host by the wine end-to-end run";
  }
  // The check needs /usr/bin/python3 with the cryptography package and is skipped without it.
  if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with cryptography not available";
  }
  ASSERT_TRUE(SaveSession(Sample()));
  // The script gets the file and the key as hex, and must print exactly the JSON that was sealed.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + File().string() + "' " +
                          crypto::Hex(getMachineKey().value());
  // pclose closes the pipe when the pointer goes out of scope.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  EXPECT_EQ(out, SessionToJson(Sample()));
}

}  // namespace
}  // namespace hv::auth
