#include "ops/engine.h"

#include <charconv>
#include <exception>
#include <ostream>
#include <streambuf>

#include "log/log.h"
#include "platform/platform.h"
#include "util/console.h"

namespace hv::ops {
namespace {

// Files planned ahead of the workers; the walk waits beyond this.
constexpr std::size_t kQueueLimit = 256;

// Where a quiet walk's lines go.
std::ostream& NullStream() {
  struct Discard : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  static Discard buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace

std::optional<int> ParseTransfers(std::string_view text) {
  int n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxTransfers)
    return std::nullopt;
  return n;
}

TransferPool::TransferPool(int workers, Printer& printer, std::stop_token stop)
    : printer_(printer), stop_(std::move(stop)) {
  onStop_.emplace(stop_, std::function<void()>([this] {
                    std::lock_guard lock(mu_);
                    changed_.notify_all();
                  }));
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

TransferPool::~TransferPool() { Finish(); }

bool TransferPool::Holds(const FileJob& job) const {
  if (keys_.contains(job.key)) return true;
  for (const auto& k : job.alsoKeys)
    if (keys_.contains(k)) return true;
  return false;
}

void TransferPool::Take(const FileJob& job) {
  ++keys_[job.key];
  for (const auto& k : job.alsoKeys) ++keys_[k];
}

void TransferPool::Release(const FileJob& job) {
  auto drop = [&](const std::string& k) {
    if (--keys_[k] == 0) keys_.erase(k);
  };
  drop(job.key);
  for (const auto& k : job.alsoKeys) drop(k);
}

void TransferPool::Submit(FileJob job) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return (queue_.size() < kQueueLimit && !Holds(job)) || stop_.stop_requested(); });
  printer_.Planned(job.bytes);
  if (stop_.stop_requested()) {
    ++failed_;  // planned but never begun, as those the workers drop
    return;
  }
  Take(job);
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void TransferPool::WaitForKey(const std::string& key) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !keys_.contains(key) || stop_.stop_requested(); });
}

void TransferPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_ || stop_.stop_requested(); });
    if (stop_.stop_requested()) {
      // What has not started stays undone: counted, never begun.
      while (!queue_.empty()) {
        Release(queue_.front());
        queue_.pop_front();
        ++failed_;
      }
      changed_.notify_all();
      return;
    }
    if (queue_.empty()) return;  // closing, and nothing left
    FileJob job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    changed_.notify_all();
    lock.unlock();

    const int slot = printer_.Started(job.name, job.bytes, job.startLine);
    Status r;
    try {
      r = job.run(stop_, [&](std::int64_t done, std::int64_t) { printer_.Progress(slot, done); });
    } catch (const std::exception& e) {
      // A worker must not end the process: the file fails like any other.
      r = Fail(e.what());
    }
    if (r) {
      printer_.Finished(slot, true, job.doneLine);
    } else {
      printer_.Finished(slot, false, job.failLine ? job.failLine(r.error()) : std::string());
    }

    lock.lock();
    if (!r) ++failed_;
    --running_;
    Release(job);
    changed_.notify_all();
  }
}

int TransferPool::Finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  workers_.clear();  // joins
  onStop_.reset();
  std::lock_guard lock(mu_);
  return failed_;
}

WalkEngine::WalkEngine(const TransferOptions& options)
    : printer(options.quiet               ? Printer(NullStream(), false, 0)
              : options.transfers > 1 ? Printer::ForConsole()
                                      : Printer(console::Out(), false, 0)),
      stop(options.stop ? *options.stop : std::stop_token()),
      quiet(options.quiet) {
  if (options.transfers > 1) {
    // One file at a time takes the interrupt token per file, as it always did.
    if (!options.stop) stop = platform::InterruptToken();
    pool.emplace(options.transfers, printer, stop);
    // Retry notices of the workers (and of the walk) go through the printer,
    // which owns the bottom line of the terminal while the pool runs.
    previousNotices_ =
        net::SetRetryNoticeSink([this](const net::RetryNotice& n) { printer.Notice(net::RetryNoticeLine(n)); });
  }
}

WalkEngine::~WalkEngine() {
  if (previousNotices_) net::SetRetryNoticeSink(std::move(*previousNotices_));
}

Overwrite WalkEngine::Ask(std::string_view name, bool force) {
  if (!pool || !WouldAsk(force)) return AskOverwrite(name, force);
  printer.Hold();
  const Overwrite answer = AskOverwrite(name, force);
  printer.Release();
  return answer;
}

int WalkEngine::Finish() {
  if (!pool) return 0;
  printer.PlanComplete();
  const int failed = pool->Finish();
  printer.Close();
  return failed;
}

}  // namespace hv::ops
