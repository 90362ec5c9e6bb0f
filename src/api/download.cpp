#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "api/client.h"
#include "api/download_state.h"
#include "api/internal.h"
#include "api/timefmt.h"
#include "log/log.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/files.h"
#include "util/utils.h"

namespace hv::api {

using namespace detail;

namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;

std::optional<PartialRecord> ReadPartialRecord(const std::filesystem::path& file) {
  auto text = util::ReadWholeFile(file, 4096);
  if (!text) return std::nullopt;
  return ParsePartialRecord(*text);
}

// Our own names only ever hold files; whatever else sits there is left alone.
void RemoveFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(file, ec))) std::filesystem::remove(file, ec);
}

// A record that cannot be written must not survive either: the partial file
// then simply never continues.
void WritePartialRecord(const std::filesystem::path& file, const PartialRecord& record) {
  (void)platform::UnhideFile(file);  // Windows refuses to truncate a hidden file
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << FormatPartialRecord(record);
    out.close();
    if (out) {
      (void)platform::HideFile(file);
      return;
    }
  }
  RemoveFile(file);
}

void DiscardPartial(const std::filesystem::path& part, const std::filesystem::path& record) {
  RemoveFile(record);
  RemoveFile(part);
}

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
  if (!localPath.has_filename()) return Fail("file error", Error("no file name in " + path));

  // The bytes go into a partial file beside the target; the target stays whole
  // until the partial file is complete and replaces it.
  const auto partPath = PartialDownloadPath(localPath);
  const auto recordPath = PartialRecordPath(localPath);
  const std::string partText = PathText(partPath);

  // Continue the partial file only when it belongs to this very version of the
  // file: same identifier, and the modification time and size it was begun with.
  std::error_code ec;
  std::int64_t existing = 0;
  std::optional<PartialRecord> record = ReadPartialRecord(recordPath);
  if (record && record->id == fileId && !modified.empty() && record->modified == modified && record->size > 0) {
    if (const auto size = std::filesystem::file_size(partPath, ec); !ec && std::filesystem::is_regular_file(partPath, ec))
      existing = static_cast<std::int64_t>(size) <= record->size ? static_cast<std::int64_t>(size) : 0;
  }
  if (existing == 0) record.reset();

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
    std::int64_t expected = -1;  // the whole file's size, when the reply says
    std::int64_t written = 0;    // bytes in the partial file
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
      std::int64_t declared = -1;
      if (auto len = head.Header("Content-Length")) {
        std::int64_t v = 0;
        const auto [end, err] = std::from_chars(len->data(), len->data() + len->size(), v);
        if (err == std::errc() && end == len->data() + len->size() && v >= 0) declared = v;
      }
      const auto range = head.status == 206 ? ParseContentRange(head.Header("Content-Range").value_or(""))
                                            : std::nullopt;
      std::int64_t start = 0;
      if (head.status == 206 && ranged) {
        // Only the bytes right after ours, of the file the record names, may be appended.
        if (!range || range->first != have || range->total != record->size) {
          s.outcome = Outcome::Restart;
          return false;
        }
        if (console)
          console::Out() << "   Resuming from " << util::HumanizeBytes(have) << "...\n";
        log::Info("Resuming download", {{"offset", have}});
        // Append to the partial file, never create it.
        if (!s.file.open(partPath, std::ios::in | std::ios::out | std::ios::binary) ||
            s.file.pubseekoff(have, std::ios::beg, std::ios::out) == std::streampos(std::streamoff(-1))) {
          s.outcome = Outcome::FileError;
          s.fileError = Error("open " + partText + ": " + std::generic_category().message(errno));
          return false;
        }
        start = have;
        s.expected = record->size;
      } else {
        // The whole file from its first byte (a 206 to a plain request must start there too).
        if (head.status == 206 && (!range || range->first != 0)) {
          s.outcome = Outcome::Rejected;
          return true;
        }
        s.expected = range ? range->total : declared;
        (void)platform::UnhideFile(partPath);  // Windows refuses to truncate a hidden file
        if (!s.file.open(partPath, std::ios::out | std::ios::binary | std::ios::trunc)) {
          s.outcome = Outcome::FileError;
          s.fileError = Error("open " + partText + ": " + std::generic_category().message(errno));
          return false;
        }
        // The partial file is empty now; only then may the record name the new version.
        WritePartialRecord(recordPath, {fileId, s.expected, modified});
        (void)platform::HideFile(partPath);
      }
      s.written = start;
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
        s.writeError = Error("write " + partText + ": " + std::generic_category().message(errno));
        return false;
      }
      if (s.buffer.empty() && n >= kCopyBuffer / 8) {
        if (s.file.sputn(data, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) {
          s.writeFailed = true;
          s.writeError = Error("write " + partText + ": " + std::generic_category().message(errno));
          return false;
        }
      } else {
        s.buffer.insert(s.buffer.end(), data, data + n);
      }
      s.written += static_cast<std::int64_t>(n);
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
      return Fail("status " + std::to_string(s->status) + ": " + ReplyText(s->errorBody));
    case Outcome::FileError:
      return Fail("file error", s->fileError);
    default:
      break;
  }

  // The copy: finish the buffer, close, report once and end the progress line.
  Status copied;
  if (!res) copied = Fail(s->writeFailed ? s->writeError : res.error());
  if (!s->writeFailed && !flush(*s) && copied) {
    copied = Fail("write " + partText + ": " + std::generic_category().message(errno));
  }
  s->reader->Advance(0, true);  // the end of the data, or the failed read
  if (!s->file.close() && copied) copied = Fail("close " + partText + ": " + std::generic_category().message(errno));
  s->reader->Draw();
  if (console) console::Out() << "\n" << std::flush;
  // A reply that ends early without a transport error still leaves the file short.
  if (copied && s->expected >= 0 && s->written != s->expected)
    copied = Fail("incomplete download: " + std::to_string(s->written) + " of " + std::to_string(s->expected) +
                  " bytes");
  if (!copied) {
    // The partial file stays for a later call to continue, unless it holds too much to be right.
    if (s->expected >= 0 && s->written > s->expected) DiscardPartial(partPath, recordPath);
    log::Error("Download interrupted", {{"error", copied.error()}});
    return copied;
  }
  applyModTime(partPath, modified);
  (void)platform::UnhideFile(partPath);
  std::filesystem::rename(partPath, localPath, ec);
  if (ec) {
    (void)platform::HideFile(partPath);
    const Error cause("rename " + partText + " to " + path + ": " + ec.message());
    log::Error("Download interrupted", {{"error", cause}});
    return Fail("file error", cause);
  }
  RemoveFile(recordPath);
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
