#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "api/client.h"
#include "api/internal.h"
#include "api/timefmt.h"
#include "log/log.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/utils.h"

namespace hv::api {

using namespace detail;

namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;

}  // namespace

// Gives the local file the remote modification time; every failure is ignored.
void applyModTime(const std::filesystem::path& path, const std::string& modified) {
  if (modified.empty()) return;
  const auto t = ParseRfc3339(modified);
  if (!t) return;
  (void)platform::SetFileTimes(
      path, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->instant));
}

Status DownloadFileToDisk(std::stop_token stop, const std::string& apiUrl, const std::string& fileId,
                          const std::filesystem::path& localPath, const ProgressCallback& progress,
                          const std::string& token, const std::string& modified) {
  const std::string path = PathText(localPath);
  log::Info("Starting download", {{"fileId", fileId}, {"localPath", path}});
  const bool console = !progress;

  std::error_code ec;
  std::int64_t existing = 0;
  if (const auto size = std::filesystem::file_size(localPath, ec); !ec) existing = static_cast<std::int64_t>(size);

  // What the reply's head decided, and the copy into the file.
  enum class Outcome { Pending, Restart, UpToDate, Rejected, Copy, FileError };
  struct State {
    Outcome outcome = Outcome::Pending;
    int status = 0;
    std::string errorBody;
    Error fileError;
    std::filebuf file;
    std::vector<char> buffer;
    std::optional<ProgressReader> reader;
    Error writeError;
    bool writeFailed = false;
  };

  auto flush = [](State& s) {
    if (s.buffer.empty()) return true;
    const auto n = s.file.sputn(s.buffer.data(), static_cast<std::streamsize>(s.buffer.size()));
    const bool ok = n == static_cast<std::streamsize>(s.buffer.size());
    s.buffer.clear();
    return ok;
  };

  auto run = [&](State& s, bool ranged, std::int64_t have) -> Result<net::Response> {
    auto r = NewRequest("GET", apiUrl + "/download/files/" + fileId, token, Accept::None);
    r.timeout = std::chrono::milliseconds(0);
    r.stop = stop;
    if (ranged) r.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});
    net::BodySink sink;
    sink.onStart = [&, ranged, have](const net::Response& head) {
      s.status = head.status;
      if (ranged && (head.status == 400 || head.status == 416 || head.status == 500)) {
        s.outcome = Outcome::Restart;
        return false;  // close this reply unread
      }
      if (head.status == 416) {
        s.outcome = Outcome::UpToDate;
        return false;
      }
      if (head.status != 200 && head.status != 206) {
        s.outcome = Outcome::Rejected;
        return true;  // the reply text goes into the error
      }
      std::int64_t start = 0;
      if (head.status == 200) {
        if (!s.file.open(localPath, std::ios::out | std::ios::binary | std::ios::trunc)) {
          s.outcome = Outcome::FileError;
          s.fileError = Error("open " + path + ": " + std::generic_category().message(errno));
          return false;
        }
      } else {
        if (console)
          console::Out() << "   Resuming from " << util::HumanizeBytes(have) << "...\n";
        log::Info("Resuming download", {{"offset", have}});
        // Append to the existing file, never create it.
        if (!s.file.open(localPath, std::ios::in | std::ios::out | std::ios::binary) ||
            s.file.pubseekoff(0, std::ios::end, std::ios::out) == std::streampos(std::streamoff(-1))) {
          s.outcome = Outcome::FileError;
          s.fileError = Error("open " + path + ": " + std::generic_category().message(errno));
          return false;
        }
        start = have;
      }
      std::int64_t declared = -1;
      if (auto len = head.Header("Content-Length")) {
        try {
          declared = std::stoll(*len);
        } catch (...) {
          declared = -1;
        }
      }
      s.outcome = Outcome::Copy;
      s.buffer.reserve(kCopyBuffer);
      s.reader.emplace(declared < 0 ? -1 : start + declared, start, progress);
      return true;
    };
    sink.onData = [&](const char* data, std::size_t n) {
      if (s.outcome == Outcome::Rejected) {
        s.errorBody.append(data, n);
        return true;
      }
      // Small pieces gather in the copy buffer; a large one goes straight to
      // the file once the buffer is out of the way.
      if (s.buffer.size() + n > kCopyBuffer && !flush(s)) {
        s.writeFailed = true;
        s.writeError = Error("write " + path + ": " + std::generic_category().message(errno));
        return false;
      }
      if (s.buffer.empty() && n >= kCopyBuffer / 8) {
        if (s.file.sputn(data, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) {
          s.writeFailed = true;
          s.writeError = Error("write " + path + ": " + std::generic_category().message(errno));
          return false;
        }
      } else {
        s.buffer.insert(s.buffer.end(), data, data + n);
      }
      s.reader->Advance(static_cast<std::int64_t>(n));
      return true;
    };
    return net::Perform(r, sink);
  };

  auto first = std::make_unique<State>();
  auto res = run(*first, existing > 0, existing);
  State* s = first.get();
  std::unique_ptr<State> second;
  if (first->outcome == Outcome::Pending) {
    log::Error("Download network error", {{"error", res.error()}});
    return Fail("network error", res.error());
  }
  if (first->outcome == Outcome::Restart) {
    if (console) console::Out() << "   (Existing file detected, restarting download from 0...)\n";
    log::Info("Resume not possible, restarting download", {{"status", first->status}});
    second = std::make_unique<State>();
    res = run(*second, false, 0);
    s = second.get();
    if (s->outcome == Outcome::Pending) return Fail("retry error", res.error());
  }

  switch (s->outcome) {
    case Outcome::UpToDate:
      if (console) console::Out() << "   (File already up to date)\n";
      log::Info("Download skipped (already complete)");
      applyModTime(localPath, modified);
      return {};
    case Outcome::Rejected:
      log::Error("Download failed", {{"status", s->status}});
      return Fail("status " + std::to_string(s->status) + ": " + s->errorBody);
    case Outcome::FileError:
      return Fail("file error", s->fileError);
    default:
      break;
  }

  // The copy: finish the buffer, close, report once and end the progress line.
  Status copied;
  if (!res) copied = Fail(s->writeFailed ? s->writeError : res.error());
  if (!s->writeFailed && !flush(*s) && copied) {
    copied = Fail("write " + path + ": " + std::generic_category().message(errno));
  }
  s->reader->Advance(0, true);  // the end of the data, or the failed read
  if (!s->file.close() && copied) copied = Fail("close " + path + ": " + std::generic_category().message(errno));
  s->reader->Draw();
  if (console) console::Out() << "\n" << std::flush;
  if (!copied) {
    log::Error("Download interrupted", {{"error", copied.error()}});
    return copied;
  }
  applyModTime(localPath, modified);
  log::Info("Download complete", {{"path", path}});
  return {};
}

Status DownloadFile(const std::string& apiUrl, const std::string& fileId, const std::string& token) {
  auto r = NewRequest("GET", apiUrl + "/download/files/" + fileId, token, Accept::None);
  r.timeout = std::chrono::milliseconds(0);
  int status = 0;
  bool started = false;
  bool writeFailed = false;
  std::ostream& out = console::Out();
  net::BodySink sink;
  sink.onStart = [&](const net::Response& head) {
    started = true;
    status = head.status;
    return head.status == 200;  // any other reply is closed unread
  };
  sink.onData = [&](const char* data, std::size_t n) {
    out.write(data, static_cast<std::streamsize>(n));
    if (!out) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  // The bytes must reach standard output unchanged: no line-end translation.
  out.flush();
  platform::SetStdoutBinary(true);
  auto res = net::Perform(r, sink);
  out.flush();
  platform::SetStdoutBinary(false);
  if (!started) return Fail("network error", res.error());
  if (status != 200) return Fail("status " + std::to_string(status));
  if (!out) writeFailed = true;
  if (writeFailed) return Fail("write to standard output failed");
  if (!res) return Fail(res.error());
  return {};
}

}  // namespace hv::api
