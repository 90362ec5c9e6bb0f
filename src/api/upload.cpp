#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <vector>
#include <system_error>

#include "api/client.h"
#include "api/download_state.h"
#include "api/internal.h"
#include "api/timefmt.h"
#include "api/upload_state.h"
#include "log/log.h"
#include "net/retry.h"
#include "platform/own_file.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/files.h"
#include "util/sha256.h"
#include "util/utils.h"

namespace hv::api {

using namespace detail;

namespace {

constexpr std::int64_t kChunkSize = 5 * 1024 * 1024;
// A state file holds an identifier and one short line; a larger file is not one.
constexpr std::uintmax_t kStateFileLimit = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> ParseOrigin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information could make host comparisons ambiguous; such URLs are refused.
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  o.host = Lower(host);
  o.port = std::string(port);
  if (o.port.empty()) {
    if (o.scheme == "http") o.port = "80";
    else if (o.scheme == "https") o.port = "443";
  }
  while (o.port.size() > 1 && o.port.front() == '0') o.port.erase(o.port.begin());
  return o;
}

// After a chunk failed: when the failure is transient (or the token ran out),
// pauses as the policy says and asks the upload session how far it got, so the
// next chunk starts right after the last byte accepted. nullopt: the failure
// stands.
std::optional<std::int64_t> RecoverChunk(net::Retrier& retrier, bool& renewed, const Result<net::Response>& res,
                                         net::FailureKind kind, const net::Request& chunk,
                                         std::int64_t offset, const std::string& uploadUrl,
                                         std::int64_t fileSize, const std::string& token) {
  if (res && res->status == 401) {
    // The chunk was refused before any byte was taken: renew and send it again.
    if (renewed) return std::nullopt;
    renewed = true;
    auto renew = net::BearerReauthorizer();
    if (!renew || !renew(chunk.headers.front().value)) return std::nullopt;
    return offset;
  }
  renewed = false;  // only a 401 right after a renewal stands
  if (res ? !net::IsTransientStatus(res->status) : !net::IsTransient(kind)) return std::nullopt;
  std::optional<std::chrono::seconds> wait;
  if (res)
    if (auto ra = res->Header("Retry-After")) wait = net::ParseRetryAfter(*ra, std::chrono::system_clock::now());
  if (!retrier.Next(res ? net::StatusCause(*res) : res.error().message(), wait)) return std::nullopt;
  // The probe: "bytes */total" answers with the bytes the session holds.
  auto probe = NewRequest("PUT", uploadUrl, token, Accept::None);
  probe.headers.push_back({"Content-Length", "0"});
  probe.headers.push_back({"Content-Range", "bytes */" + std::to_string(fileSize)});
  probe.stop = chunk.stop;
  auto answer = Exchange(std::move(probe), LongTransfer());
  if (!answer) return std::nullopt;
  if (Is2xx(answer->status)) return fileSize;  // the last chunk had arrived; only its reply was lost
  if (answer->status != 308) return std::nullopt;
  const auto range = answer->Header("Range");
  if (!range) return 0;  // nothing has arrived yet
  // Every byte there but the upload not finished is no state to go on from.
  const auto at = ResumeOffsetFromRange(*range);
  if (!at || *at >= fileSize) return std::nullopt;
  return at;
}

}  // namespace

std::filesystem::path ResumeStatePath(const std::filesystem::path& source) {
  // ".<name>.hvupload" must stay within the 255 bytes a file name may have.
  return OwnNameBeside(source, ".hvupload", 255 - std::string_view(".hvupload").size() - 2);
}

bool IsOwnResumeState(const std::filesystem::path& file) {
  auto text = platform::ReadOwnFile(file, kStateFileLimit);
  return text && ParseResumeState(*text).has_value();
}

std::string FormatResumeState(const ResumeState& state) {
  std::string out = state.uploadId;
  if (state.folderId || state.remoteName) {
    nlohmann::json dest = nlohmann::json::array({state.folderId.value_or(""), state.remoteName.value_or("")});
    if (state.sourceSize && state.sourceModified) {
      dest.push_back(*state.sourceSize);
      dest.push_back(*state.sourceModified);
      if (state.accepted && state.acceptedSha256) {
        dest.push_back(*state.accepted);
        dest.push_back(*state.acceptedSha256);
        if (state.chunkStart && state.chunkLength && state.chunkSha256) {
          dest.push_back(*state.chunkStart);
          dest.push_back(*state.chunkLength);
          dest.push_back(*state.chunkSha256);
        }
      }
    }
    out += "\n" + dest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

std::optional<ResumeState> ParseResumeState(std::string_view text) {
  if (text.size() > kStateFileLimit) return std::nullopt;
  ResumeState state;
  const auto nl = text.find('\n');
  state.uploadId = std::string(text.substr(0, nl));
  // Identifiers and upload URLs are single words of printable ASCII.
  if (state.uploadId.empty() || state.uploadId.size() > 4096) return std::nullopt;
  for (const char c : state.uploadId)
    if (c <= ' ' || c > '~') return std::nullopt;
  if (nl == std::string_view::npos) {
    // A file of older versions: the identifier alone, exactly as the service
    // handed it out. A word of the user's (a note, a name) is not one.
    const std::string& id = state.uploadId;
    const bool url = id.starts_with("http://") || id.starts_with("https://");
    const bool token = id.size() >= 16 && id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789-._~") == std::string::npos;
    if (!url && !token) return std::nullopt;
    return state;
  }
  std::string_view second = TrimSpace(text.substr(nl + 1));
  const auto dest = nlohmann::json::parse(second, nullptr, false);
  if (dest.is_discarded() || !dest.is_array() ||
      (dest.size() != 2 && dest.size() != 4 && dest.size() != 6 && dest.size() != 9) || !dest[0].is_string() ||
      !dest[1].is_string())
    return std::nullopt;
  state.folderId = dest[0].get<std::string>();
  state.remoteName = dest[1].get<std::string>();
  if (dest.size() >= 4) {
    if (!dest[2].is_number_integer() || !dest[3].is_string()) return std::nullopt;
    if (dest[2].is_number_unsigned() && dest[2].get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    state.sourceSize = dest[2].get<std::int64_t>();
    state.sourceModified = dest[3].get<std::string>();
  }
  auto count = [&](std::size_t i) -> std::optional<std::int64_t> {
    if (!dest[i].is_number_unsigned() || dest[i].get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return dest[i].get<std::int64_t>();
  };
  auto digest = [&](std::size_t i) -> std::optional<std::string> {
    if (!dest[i].is_string()) return std::nullopt;
    std::string sha = dest[i].get<std::string>();
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return sha;
  };
  if (dest.size() >= 6) {
    state.accepted = count(4);
    state.acceptedSha256 = digest(5);
    if (!state.accepted || !state.acceptedSha256) return std::nullopt;
  }
  if (dest.size() == 9) {
    state.chunkStart = count(6);
    state.chunkLength = count(7);
    state.chunkSha256 = digest(8);
    if (!state.chunkStart || !state.chunkLength || !state.chunkSha256) return std::nullopt;
  }
  return state;
}

std::string UploadUrl(const std::string& apiUrl, const std::string& uploadId) {
  if (uploadId.starts_with("http")) return uploadId;
  return apiUrl + "/upload/resumable?uploadid=" + uploadId;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const auto x = ParseOrigin(a), y = ParseOrigin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::optional<std::int64_t> ResumeOffsetFromRange(std::string_view range) {
  const auto dash = range.find('-');
  if (dash == std::string_view::npos || range.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view end = TrimSpace(range.substr(dash + 1));
  std::int64_t value = 0;
  std::size_t i = 0;
  for (; i < end.size() && end[i] >= '0' && end[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + (end[i] - '0');
  }
  if (i == 0) return std::nullopt;
  return value + 1;
}

std::string ParseUploadId(std::string_view reply) {
  const auto j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (Lower(it.key()) == "uploadid" && it->is_string() && !it->get<std::string>().empty()) {
        if (auto exact = j.find("uploadId"); exact != j.end() && exact->is_string() &&
                                             !exact->get<std::string>().empty())
          return exact->get<std::string>();
        return it->get<std::string>();
      }
    }
  }
  // A bare JSON string or plain text, possibly with a line end after it.
  std::string_view s = TrimSpace(reply);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(TrimSpace(s));
}

Status UploadFileResumableRenamed(std::stop_token stop, const std::string& apiUrl,
                                  const std::filesystem::path& localPath,
                                  const std::string& remoteName, const ProgressCallback& progress,
                                  const std::string& destFolderId, const std::string& token) {
  const std::string file = PathText(localPath);
  log::Info("Starting resumable upload", {{"file", file}, {"target", remoteName}});

  std::error_code ec;
  const auto status = std::filesystem::status(localPath, ec);
  if (ec) return Fail("stat " + file + ": " + ec.message());
  if (!std::filesystem::exists(status)) return Fail("stat " + file + ": no such file or directory");
  if (std::filesystem::is_directory(status)) return Fail("cannot upload a directory: " + file);

  // A pipe or device would block the open or never end; only regular files go.
  if (!std::filesystem::is_regular_file(status)) {
    const Error cause("not a regular file: " + file);
    log::Error("Upload failed: local file error", {{"error", cause}});
    return Fail("file error", cause);
  }
  // Held open for the whole call; the chunks are read through the path, and
  // this stream reads them once more for the digest of what was accepted.
  std::ifstream source(localPath, std::ios::binary);
  const auto size = std::filesystem::file_size(localPath, ec);
  if (!source || ec) {
    const Error cause(ec ? ec.message() : "cannot open " + file);
    log::Error("Upload failed: local file error", {{"error", cause}});
    return Fail("file error", cause);
  }
  const std::int64_t fileSize = static_cast<std::int64_t>(size);
  const bool console = !progress;
  const auto statePath = ResumeStatePath(localPath);
  const auto mtime = platform::FileModTime(localPath);
  const std::string modified = FormatUtcMillis(mtime.value_or(SysTime{}));

  // The source as it was at the start; any other size or time later means it
  // was written to while it went up.
  auto changed = [&] {
    std::error_code e;
    const auto nowSize = std::filesystem::file_size(localPath, e);
    if (e || static_cast<std::int64_t>(nowSize) != fileSize) return true;
    const auto nowTime = platform::FileModTime(localPath);
    return !nowTime || !mtime || *nowTime != *mtime;
  };
  const Error changedCause("source changed during upload");

  // The digest covers the source's bytes [0, position of the stream): the
  // bytes the upload session holds. hashNext moves it on by n bytes; false
  // when they are not all there.
  util::Sha256Stream digest;
  std::vector<char> buffer;
  auto feed = [&](util::Sha256Stream& into, std::int64_t n) {
    buffer.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(n, 1, 1 << 20)));
    while (n > 0) {
      const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buffer.size())));
      source.read(buffer.data(), want);
      if (source.gcount() != want) return false;
      into.Update(std::string_view(buffer.data(), static_cast<std::size_t>(want)));
      n -= want;
    }
    return true;
  };
  auto hashNext = [&](std::int64_t n) { return feed(digest, n); };
  // The digest of the n bytes from the stream's position, which stays where it was.
  auto peekDigest = [&](std::int64_t n) -> std::optional<std::string> {
    const auto at = source.tellg();
    util::Sha256Stream chunk;
    const bool whole = feed(chunk, n);
    source.clear();
    source.seekg(at);
    if (!whole || !source) return std::nullopt;
    return chunk.HexSoFar();
  };

  // The name of the state file may hold something else: a link or a device is
  // replaced (never written through), a file of the user's is left alone and
  // this upload simply cannot be resumed.
  std::optional<ResumeState> state;
  bool keepState = true;
  switch (platform::KindAt(statePath)) {
    case platform::EntryKind::File:
      if (auto text = platform::ReadOwnFile(statePath, kStateFileLimit)) state = ParseResumeState(*text);
      if (!state) {
        keepState = false;
        log::Warn("A file not written by this program has the resume-state name; upload not resumable",
                  {{"path", PathText(statePath)}});
      }
      break;
    case platform::EntryKind::Folder:
      keepState = false;
      break;
    default:
      break;
  }
  auto saveState = [&](ResumeState s) {
    if (!keepState) return;
    if (auto w = platform::ReplaceOwnFile(statePath, FormatResumeState(s)); !w) {
      log::Warn("Could not write the resume state", {{"path", PathText(statePath)}, {"error", w.error()}});
      std::error_code e;
      if (platform::KindAt(statePath) == platform::EntryKind::File) std::filesystem::remove(statePath, e);
    }
  };
  auto dropState = [&] {
    std::error_code e;
    if (keepState && platform::KindAt(statePath) == platform::EntryKind::File) std::filesystem::remove(statePath, e);
  };

  std::string uploadUrl;
  std::string uploadId;
  std::int64_t offset = 0;

  // Resume probe, when a state file for this source, folder and name exists;
  // the service's offset is taken only when the source still begins with the
  // bytes the state's digest covers.
  if (state) {
    const bool sameDestination = !state->folderId || (*state->folderId == destFolderId &&
                                                      *state->remoteName == remoteName);
    const bool sameSource = !state->sourceSize || (*state->sourceSize == fileSize &&
                                                   state->sourceModified == modified);
    // The token goes only to the service it belongs to.
    const bool trustedUrl = !state->uploadId.starts_with("http") || SameOrigin(state->uploadId, apiUrl);
    if (sameDestination && sameSource && trustedUrl) {
      const std::string url = UploadUrl(apiUrl, state->uploadId);
      auto probe = NewRequest("PUT", url, token, Accept::None);
      probe.headers.push_back({"Content-Length", "0"});
      probe.headers.push_back({"Content-Range", "bytes */" + std::to_string(fileSize)});
      probe.stop = stop;
      std::optional<std::int64_t> at;
      if (auto res = Exchange(std::move(probe), LongTransfer()))
        if (auto range = res->Header("Range")) at = ResumeOffsetFromRange(*range);
      if (at && *at <= fileSize) {
        // The source must still begin with the bytes the service holds. A
        // same-sized file with the same time may still be another one. The
        // whole chunks accepted are checked by their digest; bytes past them
        // only when they belong to the chunk the state says was on its way,
        // and the source still holds that chunk. A state of older versions
        // records no digest: nothing to check against.
        const std::int64_t accepted = state->accepted.value_or(0);
        bool same = state->acceptedSha256 && *at >= accepted && hashNext(accepted) &&
                    digest.HexSoFar() == *state->acceptedSha256;
        if (same && *at > accepted) {
          same = state->chunkSha256 && state->chunkStart == accepted && state->chunkLength &&
                 *at - accepted <= *state->chunkLength && peekDigest(*state->chunkLength) == state->chunkSha256 &&
                 hashNext(*at - accepted);
        }
        if (same) {
          offset = *at;
          uploadUrl = url;
          uploadId = state->uploadId;
          if (console)
            console::Out() << "\U0001F504 Resuming upload from " << util::HumanizeBytes(offset) << "...\n";
          log::Info("Resuming upload", {{"file", file}, {"offset", offset}});
        } else {
          log::Info("Source differs from the bytes already uploaded; starting a new upload from byte 0",
                    {{"file", file}, {"offset", *at}});
          digest.Reset();
          source.clear();
          source.seekg(0);
        }
      }
    }
  }

  if (uploadUrl.empty()) {
    if (console)
      console::Out() << "\U0001F680 Starting upload: " << console::Printable(remoteName) << " ("
                     << util::HumanizeBytes(fileSize) << ")\n";
    FileMetadata meta;
    meta.FileName = remoteName;
    meta.ParentID = destFolderId;
    meta.FileSize = fileSize;
    meta.Modified = modified;
    meta.ConflictHandling = 1;

    auto init = NewRequest("POST", apiUrl + "/upload/resumable", token, Accept::None);
    SetJsonBody(init, ToJson(meta));
    init.timeout = kUploadStartLimit;
    init.stop = stop;
    // A start whose reply was lost leaves at most an unused upload session,
    // which changes nothing in the account: it is simply started again.
    auto res = Exchange(std::move(init),
                    Changes([] { return Result<std::optional<net::Response>>(std::nullopt); }, true));
    if (!res) {
      log::Error("Init upload failed", {{"error", res.error()}});
      return Fail("init failed", res.error());
    }
    if (!Is2xx(res->status)) {
      log::Error("Init upload server rejected", {{"status", res->status}});
      return Fail("init error " + std::to_string(res->status) + ": " + ReplyText(res->body));
    }
    uploadId = ParseUploadId(res->body);
    if (uploadId.empty()) return Fail("failed to parse uploadId from response");
    // A file with bytes records its state as each chunk sets out, below.
    if (fileSize == 0) saveState({uploadId, destFolderId, remoteName, fileSize, modified, 0, digest.HexSoFar()});
    uploadUrl = UploadUrl(apiUrl, uploadId);
    offset = 0;
  }

  ProgressReader reader(fileSize, offset, progress);
  std::optional<net::Retrier> retrier;  // the tries of the chunk at hand
  bool renewed = false;                 // a 401 renews the token once per chunk
  while (true) {
    if (offset >= fileSize) {
      reader.SetCurrent(fileSize);
      reader.Draw();
      if (console) console::Out() << "\n";
      // What went up must be one version of the file, not a mix of two.
      if (changed()) {
        dropState();
        log::Error("Upload failed: source changed during upload", {{"file", file}});
        return Fail(changedCause);
      }
      if (console) console::Out() << "\u2705 Upload complete!\n";
      log::Info("Upload complete", {{"file", file}});
      dropState();
      return {};
    }
    const std::int64_t length = std::min(kChunkSize, fileSize - offset);
    // Before the chunk leaves, the state names it with the digest of its
    // bytes: a run cut in its middle can then keep the part that arrived.
    const auto chunkDigest = peekDigest(length);
    if (!chunkDigest) {
      dropState();
      log::Error("Upload failed: source changed during upload", {{"offset", offset}});
      return Fail(changedCause);
    }
    saveState({uploadId, destFolderId, remoteName, fileSize, modified, offset, digest.HexSoFar(), offset, length,
               *chunkDigest});
    reader.SetCurrent(offset);
    auto chunk = NewRequest("PUT", uploadUrl, token, Accept::None);
    chunk.headers.push_back({"Content-Type", "application/octet-stream"});
    chunk.headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                  std::to_string(offset + length - 1) + "/" +
                                                  std::to_string(fileSize)});
    chunk.timeout = std::chrono::milliseconds(0);
    chunk.stop = stop;
    chunk.bodyFile = net::FileSection{localPath, offset, length};
    std::int64_t sent = 0;
    chunk.onUploadProgress = [&](std::int64_t now) {
      reader.Advance(now - sent, now >= length);
      sent = now;
    };
    if (net::Retries() > 0) chunk.headers.front().value = "Bearer " + net::CurrentBearer(token, true);
    net::FailureKind kind = net::FailureKind::None;
    auto res = net::PerformClassified(chunk, nullptr, kind);
    if (net::Retries() > 0 && !(res && (Is2xx(res->status) || res->status == 308))) {
      if (!retrier) retrier.emplace("PUT", uploadUrl, stop);
      const auto resumeAt = RecoverChunk(*retrier, renewed, res, kind, chunk, offset, uploadUrl, fileSize, token);
      // The digest covers exactly the bytes the session holds: it moves on by
      // what the failed chunk left there, and can never go back.
      if (resumeAt && *resumeAt >= offset && *resumeAt <= offset + length) {
        if (!hashNext(*resumeAt - offset)) {
          dropState();
          log::Error("Upload failed: source changed during upload", {{"offset", offset}});
          return Fail(changedCause);
        }
        offset = *resumeAt;
        continue;
      }
      if (retrier->GaveUp()) return Fail("chunk upload failed at offset " + std::to_string(offset), *retrier->GaveUp());
    }
    if (!res) {
      // A source that shrank or was rewritten cuts the chunk short; say so.
      if (changed()) {
        dropState();
        log::Error("Chunk upload failed: source changed during upload", {{"offset", offset}});
        return Fail(changedCause);
      }
      log::Error("Chunk upload failed", {{"offset", offset}, {"error", res.error()}});
      return Fail("chunk upload failed at offset " + std::to_string(offset), res.error());
    }
    if (!Is2xx(res->status) && res->status != 308) {
      log::Error("Chunk rejected by server", {{"offset", offset}, {"status", res->status}});
      return Fail("chunk error " + std::to_string(res->status) + " at offset " + std::to_string(offset) +
                  ": " + ReplyText(res->body));
    }
    if (!hashNext(length)) {
      dropState();
      log::Error("Upload failed: source changed during upload", {{"offset", offset}});
      return Fail(changedCause);
    }
    offset += length;
    retrier.reset();
    renewed = false;
  }
}

Status UploadFileResumable(const std::string& apiUrl, const std::filesystem::path& localPath,
                           const std::string& destFolderId, const std::string& token,
                           const ProgressCallback& progress) {
  return UploadFileResumableRenamed({}, apiUrl, localPath, PathText(localPath.filename()), progress,
                                    destFolderId, token);
}

}  // namespace hv::api
