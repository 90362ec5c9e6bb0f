#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>

#include "api/client.h"
#include "api/internal.h"
#include "api/timefmt.h"
#include "api/upload_state.h"
#include "log/log.h"
#include "util/console.h"
#include "util/files.h"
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

SysTime ToSys(std::filesystem::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

std::filesystem::path ResumeStatePath(const std::filesystem::path& source) {
  std::filesystem::path name(".");
  name += source.filename();
  name += ".hvupload";
  return source.parent_path() / name;
}

std::string FormatResumeState(const ResumeState& state) {
  std::string out = state.uploadId;
  if (state.folderId || state.remoteName) {
    nlohmann::json dest = nlohmann::json::array({state.folderId.value_or(""), state.remoteName.value_or("")});
    if (state.sourceSize && state.sourceModified) {
      dest.push_back(*state.sourceSize);
      dest.push_back(*state.sourceModified);
    }
    out += "\n" + dest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

std::optional<ResumeState> ParseResumeState(std::string_view text) {
  ResumeState state;
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) {
    state.uploadId = std::string(text);  // a file of older versions: identifier only
    return state;
  }
  state.uploadId = std::string(text.substr(0, nl));
  std::string_view second = TrimSpace(text.substr(nl + 1));
  const auto dest = nlohmann::json::parse(second, nullptr, false);
  if (dest.is_discarded() || !dest.is_array() || (dest.size() != 2 && dest.size() != 4) ||
      !dest[0].is_string() || !dest[1].is_string())
    return std::nullopt;
  state.folderId = dest[0].get<std::string>();
  state.remoteName = dest[1].get<std::string>();
  if (dest.size() == 4) {
    if (!dest[2].is_number_integer() || !dest[3].is_string()) return std::nullopt;
    state.sourceSize = dest[2].get<std::int64_t>();
    state.sourceModified = dest[3].get<std::string>();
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
  // Held open for the whole call; the chunks are read through the path.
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
  const auto mtime = std::filesystem::last_write_time(localPath, ec);
  const std::string modified = FormatUtcMillis(ec ? SysTime{} : ToSys(mtime));

  std::string uploadUrl;
  std::int64_t offset = 0;

  // Resume probe, when a state file for this source, folder and name exists.
  if (auto text = util::ReadWholeFile(statePath, kStateFileLimit)) {
    const auto state = ParseResumeState(*text);
    const bool sameDestination = state && (!state->folderId || (*state->folderId == destFolderId &&
                                                                *state->remoteName == remoteName));
    const bool sameSource = state && (!state->sourceSize || (*state->sourceSize == fileSize &&
                                                             state->sourceModified == modified));
    // The token goes only to the service it belongs to.
    const bool trustedUrl =
        state && (!state->uploadId.starts_with("http") || SameOrigin(state->uploadId, apiUrl));
    if (sameDestination && sameSource && trustedUrl) {
      const std::string url = UploadUrl(apiUrl, state->uploadId);
      auto probe = NewRequest("PUT", url, token, Accept::None);
      probe.headers.push_back({"Content-Length", "0"});
      probe.headers.push_back({"Content-Range", "bytes */" + std::to_string(fileSize)});
      probe.stop = stop;
      if (auto res = net::Perform(probe)) {
        if (auto range = res->Header("Range")) {
          if (auto at = ResumeOffsetFromRange(*range)) {
            offset = *at;
            uploadUrl = url;
            if (console)
              console::Out() << "\U0001F504 Resuming upload from " << util::HumanizeBytes(offset) << "...\n";
            log::Info("Resuming upload", {{"file", file}, {"offset", offset}});
          }
        }
      }
    }
  }

  if (uploadUrl.empty()) {
    if (console)
      console::Out() << "\U0001F680 Starting upload: " << remoteName << " (" << util::HumanizeBytes(fileSize)
                     << ")\n";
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
    auto res = net::Perform(init);
    if (!res) {
      log::Error("Init upload failed", {{"error", res.error()}});
      return Fail("init failed", res.error());
    }
    if (!Is2xx(res->status)) {
      log::Error("Init upload server rejected", {{"status", res->status}});
      return Fail("init error " + std::to_string(res->status) + ": " + ReplyText(res->body));
    }
    const std::string uploadId = ParseUploadId(res->body);
    if (uploadId.empty()) return Fail("failed to parse uploadId from response");
    {
      std::ofstream out(statePath, std::ios::binary | std::ios::trunc);
      out << FormatResumeState({uploadId, destFolderId, remoteName, fileSize, modified});
    }
    uploadUrl = UploadUrl(apiUrl, uploadId);
    offset = 0;
  }

  ProgressReader reader(fileSize, offset, progress);
  while (true) {
    if (offset >= fileSize) {
      reader.SetCurrent(fileSize);
      reader.Draw();
      if (console) console::Out() << "\n\u2705 Upload complete!\n";
      log::Info("Upload complete", {{"file", file}});
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(statePath, ec)))
        std::filesystem::remove(statePath, ec);
      return {};
    }
    const std::int64_t length = std::min(kChunkSize, fileSize - offset);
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
    auto res = net::Perform(chunk);
    if (!res) {
      log::Error("Chunk upload failed", {{"offset", offset}, {"error", res.error()}});
      return Fail("chunk upload failed at offset " + std::to_string(offset), res.error());
    }
    if (!Is2xx(res->status) && res->status != 308) {
      log::Error("Chunk rejected by server", {{"offset", offset}, {"status", res->status}});
      return Fail("chunk error " + std::to_string(res->status) + " at offset " + std::to_string(offset) +
                  ": " + ReplyText(res->body));
    }
    offset += length;
  }
}

Status UploadFileResumable(const std::string& apiUrl, const std::filesystem::path& localPath,
                           const std::string& destFolderId, const std::string& token,
                           const ProgressCallback& progress) {
  return UploadFileResumableRenamed({}, apiUrl, localPath, PathText(localPath.filename()), progress,
                                    destFolderId, token);
}

}  // namespace hv::api
