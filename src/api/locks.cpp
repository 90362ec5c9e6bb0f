/*
 * Wraps the lock calls on /filelocks/<fileId>: creating a lock with an owner and an expiry an hour
 * ahead, reading it, renewing it by PUT and releasing it by DELETE. Every call goes through
 * Exchange, and a status outside the accepted ones becomes a one-line "server error" message.
 * Create and delete handle a lost reply: create asks GetFileLock whether its POST took effect, and
 * delete treats a 404 on a repeated try as done.
 */
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/internal.h"
#include "api/timefmt.h"

namespace hv::api {

using namespace detail;

namespace {

std::string ServerError(const net::Response& res) {
  return "server error " + std::to_string(res.status) + ": " + detail::ReplyText(res.body);
}

}  // namespace

std::string LockRequestBody(SysTime now, const std::string& owner) {
  nlohmann::ordered_json j;
  // The expiry comes from the caller's now, not the service's clock, formatted in UTC to
  // milliseconds.
  j["expire"] = FormatUtcMillis(now + std::chrono::hours(1));
  j["owner"] = owner;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> CreateFileLock(const std::string& apiUrl, const std::string& token,
                                   const std::string& fileId, const std::string& owner) {
  auto r = NewRequest("POST", apiUrl + "/filelocks/" + fileId, token, Accept::Json);
  SetJsonBody(r, LockRequestBody(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now()),
                                 owner));
  // After a lost reply: a lock on the file held by this owner is the one made.
  auto res = Exchange(std::move(r), Changes([&]() -> Result<std::optional<net::Response>> {
                        auto held = GetFileLock(apiUrl, token, fileId);
                        if (!held) return Fail(held.error());
                        // No lock, or one held by another owner, answers that the POST did not
                        // take effect, so Exchange may send it again. A lock of this owner is
                        // wrapped as a 200 reply with its JSON, which the lines below parse like
                        // the real answer.
                        if (!*held || (*held)->Owner != owner) return std::optional<net::Response>{};
                        net::Response found;
                        found.status = 200;
                        found.body = ToJson(**held);
                        return std::optional<net::Response>(std::move(found));
                      }));
  if (!res) return Fail(res.error());
  if (res->status != 200 && res->status != 201) return Fail(ServerError(*res));
  auto lock = ParseFileLock(res->body);
  if (!lock) return Fail("could not parse lock response");
  // Only the lock id is returned; renewing and releasing need it together with the file id.
  return lock->Id;
}

Result<std::optional<FileLock>> GetFileLock(const std::string& apiUrl, const std::string& token,
                                            const std::string& fileId) {
  auto res = Exchange(NewRequest("GET", apiUrl + "/filelocks/" + fileId, token, Accept::Json));
  if (!res) return Fail(res.error());
  // A 404 means no lock is held and is a result, not an error.
  if (res->status == 404) return std::optional<FileLock>{};
  if (res->status != 200) return Fail(ServerError(*res));
  auto lock = ParseFileLock(res->body);
  if (!lock) return Fail("could not parse lock info");
  return std::optional<FileLock>(std::move(*lock));
}

Status UpdateFileLock(const std::string& apiUrl, const std::string& token, const std::string& fileId,
                      const std::string& lockId) {
  auto res = Exchange(
      NewRequest("PUT", apiUrl + "/filelocks/" + fileId + "/" + lockId, token, Accept::Json));
  if (!res) return Fail(res.error());
  if (res->status != 200 && res->status != 204) return Fail(ServerError(*res));
  return {};
}

Status DeleteFileLock(const std::string& apiUrl, const std::string& token, const std::string& fileId,
                      const std::string& lockId) {
  int tries = 1;
  auto res = Exchange(NewRequest("DELETE", apiUrl + "/filelocks/" + fileId + "/" + lockId, token, Accept::Json),
                  Counted(&tries));
  if (!res) return Fail(res.error());
  // tries starts at 1 and Exchange sets it through Counted, so a 404 on the first try stays an
  // error.
  if (res->status == 404 && tries > 1) return {};  // released by a try whose reply was lost
  if (res->status != 200 && res->status != 204) return Fail(ServerError(*res));
  return {};
}

}  // namespace hv::api
