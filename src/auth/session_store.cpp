// The encrypted session file: nonce (12) | AES-256-GCM ciphertext of the JSON
// text | tag (16), under a key bound to this machine.
#include <cerrno>
#include <iterator>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/crypto.h"
#include "auth/session.h"
#include "auth/session_internal.h"
#include "auth/timestamp.h"
#include "platform/platform.h"
#include "util/files.h"

namespace hv::auth {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The HMAC message for the machine binding. Changing it makes every stored
// session unreadable, so it stays as it is.
constexpr std::string_view kApplicationId = "hvcli";
// A session file is a few KiB; anything much larger is not one of ours.
constexpr std::uintmax_t kSessionFileLimit = 1024 * 1024;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// UTF-8 text of a path for error messages, whatever the system's code page.
std::string PathText(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// Owner-only permissions are set while the file is still empty, so the
// encrypted bytes are never readable by others, not even for a moment. An
// existing file is overwritten in place rather than re-created: systems that
// refuse to re-create a hidden file still allow writing into it.
Status WriteOwnerOnly(const fs::path& path, const std::string& data) {
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  const auto fail = [&](std::string_view what, const std::string& why) {
    return Fail(std::string(what) + " " + PathText(path) + ": " + why);
  };
  if (!existed) {
    // Created owner-only: a file made with the default mode and narrowed
    // afterwards could be opened by another user in between.
    if (auto made = platform::CreateOwnerOnlyFile(path); !made) return Fail(made.error());
  }
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!out) return fail("open", ErrnoText(errno));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return fail("chmod", ec.message());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return fail("write", "write error");
  if (existed) {
    fs::resize_file(path, data.size(), ec);
    if (ec) return fail("truncate", ec.message());
  }
  return {};
}

ojson TokenToJson(const Token& t) {
  ojson j;
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["expiry"] = FormatTimestamp({t.Expiry, t.ExpiryUtcOffset});
  if (t.ExpiresIn != 0) j["expires_in"] = t.ExpiresIn;
  return j;
}

Status ReadString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Result<Token> TokenFromJson(const ojson& j) {
  if (!j.is_object()) return Fail("json: \"token\" is not an object");
  Token t;
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken},
                            std::pair{"token_type", &t.TokenType},
                            std::pair{"refresh_token", &t.RefreshToken}}) {
    if (auto ok = ReadString(j, key, *field); !ok) return Fail(ok.error());
  }
  std::string expiry;
  if (auto ok = ReadString(j, "expiry", expiry); !ok) return Fail(ok.error());
  if (!expiry.empty()) {
    auto ts = ParseTimestamp(expiry);
    if (!ts) return Fail(ts.error());
    t.Expiry = ts->time;
    t.ExpiryUtcOffset = ts->utcOffset;
  }
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("json: \"expires_in\" is not an integer");
    t.ExpiresIn = it->get<std::int64_t>();
  }
  return t;
}

}  // namespace

std::string SessionToJson(const StoredSession& s) {
  ojson j;
  j["token"] = s.HasToken() ? TokenToJson(s.Token) : ojson(nullptr);
  j["apiUrl"] = s.ApiURL;
  j["webUrl"] = s.WebURL;
  j["username"] = s.Username;
  if (!s.IdentityOrigin.empty()) j["identityOrigin"] = s.IdentityOrigin;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<StoredSession> SessionFromJson(std::string_view text) {
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it read, which may hold a token.
    return Fail("invalid session data at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    // A number beyond the double range is reported as out of range, not as a
    // parse error.
    return Fail("invalid session data: a number out of range");
  }
  StoredSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("json: session is not an object");
  if (auto it = j.find("token"); it != j.end() && !it->is_null()) {
    auto token = TokenFromJson(*it);
    if (!token) return Fail(token.error());
    s.Token = std::move(*token);
  }
  for (auto [key, field] : {std::pair{"apiUrl", &s.ApiURL}, std::pair{"webUrl", &s.WebURL},
                            std::pair{"username", &s.Username},
                            std::pair{"identityOrigin", &s.IdentityOrigin}}) {
    if (auto ok = ReadString(j, key, *field); !ok) return Fail(ok.error());
  }
  return s;
}

Result<std::string> getMachineKey() {
  std::string binding;
  if (auto id = platform::MachineId(); id && !id->empty()) {
    binding = crypto::Hex(crypto::HmacSha256(*id, kApplicationId));
  } else if (auto host = platform::HostName(); host && !host->empty()) {
    binding = *host;
  } else {
    return Fail("could not generate machine binding ID");
  }
  return crypto::Sha256(binding);
}

Result<std::string> encrypt(std::string_view plaintext, std::string_view key) {
  return crypto::Seal(key, plaintext);
}

Result<std::string> decrypt(std::string_view data, std::string_view key) {
  return crypto::Open(key, data);
}

fs::path getTokenPath() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return fs::path("halvora_session.bin");
  return *home / ".halvora_session.bin";
}

Result<StoredSession> LoadSessionFromDisk() {
  auto data = util::ReadWholeFile(getTokenPath(), kSessionFileLimit);
  if (!data) return Fail(data.error());
  auto key = getMachineKey();
  if (!key) return Fail("machine ID error", key.error());
  auto plain = decrypt(*data, *key);
  if (!plain) return Fail("decryption failed", plain.error());
  return SessionFromJson(*plain);
}

Status SaveSession(const StoredSession& session) {
  const std::string json = SessionToJson(session);
  auto key = getMachineKey();
  if (!key) return Fail("machine ID error", key.error());
  auto sealed = encrypt(json, *key);
  if (!sealed) return Fail("encryption error", sealed.error());
  const fs::path path = getTokenPath();
  if (auto ok = WriteOwnerOnly(path, *sealed); !ok) return ok;
  (void)platform::HideFile(path);  // best effort
  return {};
}

Status ClearLocalToken() {
  const fs::path path = getTokenPath();
  std::error_code ec;
  // Only a file that is not there counts as removed; a failure to look at the
  // path (no access, say) is reported, not mistaken for a missing file.
  // A folder in its place is not ours to delete, even an empty one.
  if (fs::is_directory(fs::symlink_status(path, ec))) return Fail("remove " + PathText(path) + ": is a directory");
  if (!fs::remove(path, ec) && ec) return Fail("remove " + PathText(path) + ": " + ec.message());
  return {};
}

bool Token::Valid(std::chrono::system_clock::time_point now) const {
  if (AccessToken.empty()) return false;
  if (!Expiry) return true;
  return *Expiry - std::chrono::seconds{10} > now;
}

}  // namespace hv::auth
