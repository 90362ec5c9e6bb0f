#include <algorithm>
#include <atomic>
#include <random>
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
#include "platform/own_file.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/files.h"
#include "util/utils.h"

namespace hv::api {

using namespace detail;

namespace {

constexpr std::size_t kCopyBuffer = 1024 * 1024;
// A continued download fetches this much of what the partial file already
// holds again and compares it: a partial file of another version of the same
// size and time is caught before anything is appended to it.
constexpr std::int64_t kOverlap = 64 * 1024;

std::optional<PartialRecord> ReadPartialRecord(const std::filesystem::path& file) {
  auto text = platform::ReadOwnFile(file, 4096);
  if (!text) return std::nullopt;
  return ParsePartialRecord(*text);
}

// Our own names only ever hold plain files; a link there goes itself, whatever
// it points at stays, and a folder is left alone.
void RemoveOwn(const std::filesystem::path& file) {
  std::error_code ec;
  if (platform::KindAt(file) != platform::EntryKind::Folder) std::filesystem::remove(file, ec);
}

// A record that cannot be written must not survive either: the partial file
// then simply never continues.
void WritePartialRecord(const std::filesystem::path& file, const PartialRecord& record) {
  if (platform::ReplaceOwnFile(file, FormatPartialRecord(record))) {
    (void)platform::HideFile(file);
    return;
  }
  RemoveOwn(file);
}

std::string RandomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ counter.fetch_add(1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int shift = 44; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  return out;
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
  // A folder is never replaced by a file: refused before any byte is fetched.
  if (platform::KindAt(localPath) == platform::EntryKind::Folder)
    return Fail("file error", Error("a folder has the name " + path));

  // The bytes go into a partial file beside the target; the target stays whole
  // until the partial file is complete and replaces it.
  auto partPath = PartialDownloadPath(localPath);
  const auto recordPath = PartialRecordPath(localPath);

  // Continue the partial file only when it belongs to this very version of the
  // file: same identifier, and the modification time and size it was begun with.
  const auto partKind = platform::KindAt(partPath);
  const auto recordKind = platform::KindAt(recordPath);
  std::optional<PartialRecord> record =
      recordKind == platform::EntryKind::File ? ReadPartialRecord(recordPath) : std::nullopt;
  // Files of the user's at our names (a record that is not ours, or a partial
  // file without one) are never touched: this download then goes through a
  // private partial file of its own and cannot be continued later.
  const bool foreign = (recordKind == platform::EntryKind::File && !record) ||
                       recordKind == platform::EntryKind::Folder ||
                       (!record && partKind == platform::EntryKind::File) || partKind == platform::EntryKind::Folder;
  if (foreign) {
    partPath += ".";
    partPath += RandomSuffix();
    log::Warn("Files not written by this program have the partial-download names; download not resumable",
              {{"path", PathText(PartialDownloadPath(localPath))}});
  }
  const std::string partText = PathText(partPath);

  std::int64_t existing = 0;
  platform::OwnFile resumeFile;
  if (!foreign && record && record->id == fileId && !modified.empty() && record->modified == modified &&
      record->size > 0 && partKind == platform::EntryKind::File) {
    if (auto f = platform::OwnFile::Open(partPath, platform::OwnFile::Mode::Update)) {
      if (auto size = f->Size(); size && *size <= record->size) {
        existing = *size;
        resumeFile = std::move(*f);
      }
    }
  }
  if (existing == 0) record.reset();

  // What the reply's head decided, and the copy into the file.
  enum class Outcome { Pending, Restart, UpToDate, Rejected, Copy, FileError };
  struct State {
    Outcome outcome = Outcome::Pending;
    int status = 0;
    std::string errorBody;
    Error fileError;
    platform::OwnFile file;
    std::vector<char> buffer;
    std::optional<ProgressReader> reader;
    Error writeError;
    bool writeFailed = false;
    std::string overlap;         // the partial file's last bytes, still to be compared
    std::size_t compared = 0;    // of those, compared so far
    bool differs = false;        // the reply's overlap is not what the partial file holds
    std::int64_t expected = -1;  // the whole file's size, when the reply says
    std::int64_t written = 0;    // bytes in the partial file
    bool continuing = false;     // a continuation within this run: no console line of its own
    net::FailureKind failure = net::FailureKind::None;
  };

  auto flush = [](State& s) {
    if (s.buffer.empty()) return true;
    const bool ok = static_cast<bool>(s.file.Write(s.buffer.data(), s.buffer.size()));
    s.buffer.clear();
    return ok;
  };

  // Whatever sits at the partial name goes; the file is made anew, never through a link.
  auto createPart = [&](State& s) {
    (void)platform::UnhideFile(partPath);
    RemoveOwn(partPath);
    auto f = platform::OwnFile::Open(partPath, platform::OwnFile::Mode::CreateNew);
    if (!f) {
      s.outcome = Outcome::FileError;
      s.fileError = f.error();
      return false;
    }
    s.file = std::move(*f);
    return true;
  };

  auto run = [&](State& s, bool ranged, std::int64_t have) -> Result<net::Response> {
    auto r = NewRequest("GET", apiUrl + "/download/files/" + fileId, token, Accept::None);
    r.timeout = std::chrono::milliseconds(0);
    r.stop = stop;
    const std::int64_t from = ranged ? have - std::min(have, kOverlap) : 0;
    if (ranged) r.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
    net::BodySink sink;
    sink.onStart = [&, ranged, have, from](const net::Response& head) {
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
        // Only the bytes from the start of the overlap, of the file the record names, may be used.
        if (!range || range->first != from || range->total != record->size) {
          s.outcome = Outcome::Restart;
          return false;
        }
        if (console && !s.continuing)
          console::Out() << "   Resuming from " << util::HumanizeBytes(have) << "...\n";
        log::Info("Resuming download", {{"offset", have}});
        s.file = std::move(resumeFile);
        s.overlap.resize(static_cast<std::size_t>(have - from));
        std::size_t got = 0;
        bool readOk = static_cast<bool>(s.file.Seek(from));
        while (readOk && got < s.overlap.size()) {
          auto n = s.file.Read(s.overlap.data() + got, s.overlap.size() - got);
          readOk = n && *n > 0;
          if (readOk) got += *n;
        }
        if (!readOk || !s.file.Seek(have)) {
          s.outcome = Outcome::Restart;
          return false;
        }
        start = have;
        s.expected = record->size;
        if (declared >= 0) declared -= have - from;
      } else {
        // The whole file from its first byte (a 206 to a plain request must start there too).
        if (head.status == 206 && (!range || range->first != 0)) {
          s.outcome = Outcome::Rejected;
          return true;
        }
        s.expected = range ? range->total : declared;
        if (!foreign) RemoveOwn(recordPath);
        if (!createPart(s)) return false;
        // The partial file is empty now; only then may the record name the new version.
        if (!foreign) WritePartialRecord(recordPath, {fileId, s.expected, modified});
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
      // The overlap first: it must match the partial file, and is not written again.
      if (s.compared < s.overlap.size()) {
        const std::size_t k = std::min(n, s.overlap.size() - s.compared);
        if (std::string_view(data, k) != std::string_view(s.overlap).substr(s.compared, k)) {
          s.differs = true;
          return false;
        }
        s.compared += k;
        data += k;
        n -= k;
        if (n == 0) return true;
      }
      // Small pieces gather in the copy buffer; a large one goes straight to
      // the file once the buffer is out of the way.
      if (s.buffer.size() + n > kCopyBuffer && !flush(s)) {
        s.writeFailed = true;
        s.writeError = Error("write " + partText + ": " + std::generic_category().message(errno));
        return false;
      }
      if (s.buffer.empty() && n >= kCopyBuffer / 8) {
        if (auto w = s.file.Write(data, n); !w) {
          s.writeFailed = true;
          s.writeError = w.error();
          return false;
        }
      } else {
        s.buffer.insert(s.buffer.end(), data, data + n);
      }
      s.written += static_cast<std::int64_t>(n);
      s.reader->Advance(static_cast<std::int64_t>(n));
      return true;
    };
    return Exchange(std::move(r), sink, LongTransfer(&s.failure));
  };

  auto first = std::make_unique<State>();
  auto res = run(*first, existing > 0, existing);
  State* s = first.get();
  std::unique_ptr<State> second;
  if (first->outcome == Outcome::Pending) {
    log::Error("Download network error", {{"error", res.error()}});
    return Fail("network error", res.error());
  }
  // The overlap did not match: the partial file is of another version. Or the
  // reply ended before the overlap was compared whole: nothing is known yet.
  if (first->outcome == Outcome::Copy && first->differs) {
    log::Info("Partial file differs from the remote file; downloading it whole", {{"path", path}});
    first->outcome = Outcome::Restart;
  } else if (first->outcome == Outcome::Copy && first->compared < first->overlap.size()) {
    const Error cause = res ? Error("incomplete download: the reply ended early") : res.error();
    log::Error("Download interrupted", {{"error", cause}});
    return Fail(cause);
  }
  if (first->outcome == Outcome::Restart) {
    (void)first->file.Close();  // Windows keeps the name of an open file taken
    (void)resumeFile.Close();
    if (console) console::Out() << "   (Existing file detected, restarting download from 0...)\n";
    log::Info("Resume not possible, restarting download", {{"status", first->status}});
    second = std::make_unique<State>();
    res = run(*second, false, 0);
    s = second.get();
    if (s->outcome == Outcome::Pending) return Fail("retry error", res.error());
  }

  // A private partial file never outlives this call.
  auto dropForeign = [&] {
    if (foreign) RemoveOwn(partPath);
  };

  switch (s->outcome) {
    case Outcome::UpToDate:
      if (console) console::Out() << "   (File already up to date)\n";
      log::Info("Download skipped (already complete)");
      applyModTime(localPath, modified);
      dropForeign();
      return {};
    case Outcome::Rejected:
      log::Error("Download failed", {{"status", s->status}});
      dropForeign();
      return Fail("status " + std::to_string(s->status) + ": " + ReplyText(s->errorBody));
    case Outcome::FileError:
      dropForeign();
      return Fail("file error", s->fileError);
    default:
      break;
  }

  // Cut in the middle of the body: continue in this run with a range from the
  // bytes written, as long as the policy allows. The ranged reply must be of
  // the same file (same place, same total, the overlap unchanged), else the
  // cut stands and the partial file waits for a later run.
  std::optional<net::Retrier> retrier;
  while (s->outcome == Outcome::Copy && !res && !s->writeFailed && !s->differs && net::Retries() > 0 &&
         net::IsTransient(s->failure) && s->expected > 0 && s->written > 0 && s->written < s->expected &&
         s->compared == s->overlap.size()) {
    if (!flush(*s)) break;
    if (!retrier) retrier.emplace("GET", apiUrl + "/download/files/" + fileId, stop);
    if (!retrier->Next(res.error().message())) break;
    record = PartialRecord{fileId, s->expected, modified};
    resumeFile = std::move(s->file);  // the ranged reply takes the open partial file over
    auto next = std::make_unique<State>();
    next->continuing = true;
    auto more = run(*next, true, s->written);
    if (next->outcome != Outcome::Copy || next->differs) {
      if (next->file.IsOpen()) s->file = std::move(next->file);
      if (resumeFile.IsOpen()) s->file = std::move(resumeFile);
      break;  // the cut stands
    }
    res = std::move(more);
    second = std::move(next);
    s = second.get();
  }

  // The copy: finish the buffer, close, report once and end the progress line.
  Status copied;
  if (!res) copied = Fail(s->writeFailed ? s->writeError : res.error());
  if (!s->writeFailed && !flush(*s) && copied) {
    copied = Fail("write " + partText + ": " + std::generic_category().message(errno));
  }
  s->reader->Advance(0, true);  // the end of the data, or the failed read
  if (auto c = s->file.Close(); !c && copied) copied = Fail(c.error());
  s->reader->Draw();
  if (console) console::Out() << "\n" << std::flush;
  // A reply that ends early without a transport error still leaves the file short.
  if (copied && s->expected >= 0 && s->written != s->expected)
    copied = Fail("incomplete download: " + std::to_string(s->written) + " of " + std::to_string(s->expected) +
                  " bytes");
  if (!copied) {
    // The partial file stays for a later call to continue, unless it holds too much to be right.
    if (foreign) {
      dropForeign();
    } else if (s->expected >= 0 && s->written > s->expected) {
      RemoveOwn(recordPath);
      RemoveOwn(partPath);
    }
    log::Error("Download interrupted", {{"error", copied.error()}});
    return copied;
  }
  applyModTime(partPath, modified);
  (void)platform::UnhideFile(partPath);
  // A link at the target is replaced itself; what it points at is never written.
  std::error_code ec;
  std::filesystem::rename(partPath, localPath, ec);
  if (ec) {
    const Error cause("rename " + partText + " to " + path + ": " + ec.message());
    if (foreign) {
      dropForeign();
    } else {
      (void)platform::HideFile(partPath);
    }
    log::Error("Download interrupted", {{"error", cause}});
    return Fail("file error", cause);
  }
  if (!foreign) RemoveOwn(recordPath);
  log::Info("Download complete", {{"path", path}});
  return {};
}

Status DownloadFile(const std::string& apiUrl, const std::string& fileId, const std::string& token) {
  return DownloadFile(apiUrl, fileId, token, console::Out());
}

Status DownloadFile(const std::string& apiUrl, const std::string& fileId, const std::string& token,
                    std::ostream& out) {
  int status = 0;
  bool started = false;
  bool writeFailed = false;
  std::int64_t done = 0;   // bytes written out
  std::int64_t total = -1;  // the file's size, when the first reply said
  bool refused = false;     // a continuation that is not the same file
  net::FailureKind failure = net::FailureKind::None;
  auto fetch = [&](bool ranged) {
    auto r = NewRequest("GET", apiUrl + "/download/files/" + fileId, token, Accept::None);
    r.timeout = std::chrono::milliseconds(0);
    if (ranged) r.headers.push_back({"Range", "bytes=" + std::to_string(done) + "-"});
    net::BodySink sink;
    sink.onStart = [&, ranged](const net::Response& head) {
      if (ranged) {
        // Only the rest of the same file may follow what is already out.
        const auto range = ParseContentRange(head.Header("Content-Range").value_or(""));
        refused = head.status != 206 || !range || range->first != done || range->total != total;
        return !refused;
      }
      started = true;
      status = head.status;
      if (auto len = head.Header("Content-Length")) {
        std::int64_t v = 0;
        const auto [end, err] = std::from_chars(len->data(), len->data() + len->size(), v);
        if (err == std::errc() && end == len->data() + len->size() && v >= 0) total = v;
      }
      return head.status == 200;  // any other reply is closed unread
    };
    sink.onData = [&](const char* data, std::size_t n) {
      out.write(data, static_cast<std::streamsize>(n));
      if (!out) {
        writeFailed = true;
        return false;
      }
      done += static_cast<std::int64_t>(n);
      return true;
    };
    return Exchange(std::move(r), sink, LongTransfer(&failure));
  };
  // The bytes must reach standard output unchanged: no line-end translation.
  out.flush();
  platform::SetStdoutBinary(true);
  auto res = fetch(false);
  // Cut in the middle: the rest follows with a range, in this run.
  std::optional<net::Retrier> retrier;
  while (!res && started && status == 200 && !writeFailed && !refused && net::Retries() > 0 &&
         net::IsTransient(failure) && total > done) {
    if (!retrier) retrier.emplace("GET", apiUrl + "/download/files/" + fileId);
    if (!retrier->Next(res.error().message())) break;
    auto more = fetch(true);
    if (refused) break;  // the cut stands
    res = std::move(more);
  }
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
