#pragma once
// The transfer engine of folder walks: the walk plans (lists each folder once,
// decides every clash in walk order, asking where it must) and hands each file
// to a small pool of workers that move several files at once. Lines go through
// one Printer, so they come out whole.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/progress.h"
#include "base/error.h"
#include "net/retry.h"
#include "ops/path_filter.h"
#include "ops/printer.h"
#include "ops/prompts.h"

namespace hv::ops {

// How many files a folder transfer moves at once, unless told otherwise.
constexpr int kDefaultTransfers = 4;
constexpr int kMaxTransfers = 16;

// A count of transfers as given on the command line or in the environment: a
// whole number from 1 to kMaxTransfers, else nullopt.
std::optional<int> ParseTransfers(std::string_view text);

// How a folder walk runs. One transfer: the files one after another on the
// caller's thread, printing exactly the lines they always printed. More: a
// pool of that many workers, and the lines of the Printer.
struct TransferOptions {
  int transfers = 1;
  // A requested stop ends the files in flight (their resume state stays) and
  // starts no more. Empty: the process's interrupt token.
  std::optional<std::stop_token> stop;
  // Nothing on standard output (--json): no lines, no progress.
  bool quiet = false;
  // Every check made and every line printed with " (dry run)", nothing asked,
  // nothing changed on either side.
  bool dryRun = false;
  // The files a folder walk takes, by their path below the source folder.
  PathFilter filter;
};

// One file for a worker.
struct FileJob {
  std::string name;       // as shown among the files in flight
  std::string key;        // jobs of one key never run at the same time (one target)
  // Further names the job writes beside its target (a partial download and
  // its record): no job that holds any of them as a key runs at the same time.
  std::vector<std::string> alsoKeys;
  std::int64_t bytes = -1;  // -1: no byte count (a server-side copy)
  std::string startLine;  // printed when it starts
  std::string doneLine;   // printed when it succeeded
  std::function<std::string(const Error&)> failLine;  // printed when it failed
  std::function<Status(std::stop_token, const api::ProgressCallback&)> run;
};

class TransferPool {
 public:
  TransferPool(int workers, Printer& printer, std::stop_token stop);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Hands a file to the workers. Waits while many files wait already, so a
  // huge tree is not held in memory at once, and while a job that shares a key
  // with it waits or runs.
  void Submit(FileJob job);
  // Waits until no job of this key is waiting or running, so that a check of
  // its target sees what the earlier job left there.
  void WaitForKey(const std::string& key);
  // Runs every file handed over (none after a stop) and ends the workers;
  // returns the number of files that failed or never ran because of a stop.
  int Finish();

 private:
  void Work();
  bool Holds(const FileJob& job) const;  // a key of the job is taken
  void Take(const FileJob& job);
  void Release(const FileJob& job);

  Printer& printer_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<FileJob> queue_;
  std::map<std::string, int> keys_;
  int running_ = 0;
  int failed_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// What a walk shares between its plan and its workers: the printer, the pool
// (none with one transfer: each file then moves on the walk's own thread, as
// it always did) and how the walk ends.
class WalkEngine {
 public:
  explicit WalkEngine(const TransferOptions& options);
  // Puts back the route of retry notices that a pool took over.
  ~WalkEngine();
  WalkEngine(const WalkEngine&) = delete;
  WalkEngine& operator=(const WalkEngine&) = delete;

  Printer printer;
  std::optional<TransferPool> pool;  // empty with one transfer
  std::stop_token stop;              // with a pool: what stops it
  bool quit = false;                 // the user answered quit
  bool quiet = false;                // TransferOptions::quiet

  // The overwrite question (prompts.h), with the workers' lines held back while it waits.
  Overwrite Ask(std::string_view name, bool force);
  // False once the walk must plan nothing more: the user quit, or (with
  // workers) a stop was requested.
  bool Going() const { return !quit && !(pool && stop.stop_requested()); }
  // Waits for the workers; returns how many of their files failed. The
  // summary line goes before the caller's final lines.
  int Finish();

 private:
  // The notice route before the pool's printer took it (set only with a pool).
  std::optional<std::function<void(const net::RetryNotice&)>> previousNotices_;
};

}  // namespace hv::ops
