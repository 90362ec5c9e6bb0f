#pragma once
// One-way sync of a whole tree: the destination is made to hold what the
// source holds. The trees are compared as diff -r compares them; a file is
// sent when it is missing or differs in size or time, and nothing else is
// asked of the service beyond the listings. Deleting what the destination
// alone holds is guarded: it happens only after every transfer succeeded, from
// a source that was listed in full and is not empty, and never beyond a limit.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "ops/engine.h"

namespace hv::ops {

enum class SyncDirection { Put, Get };

struct SyncOptions {
  SyncDirection direction = SyncDirection::Put;
  bool deleteExtras = false;  // --delete
  int maxDelete = -1;         // --max-delete; -1: no limit
  // transfers, quiet (--json), dryRun and the filter.
  TransferOptions transfer;
};

struct SyncSummary {
  int sent = 0;
  int unchanged = 0;
  int deleted = 0;
  int failed = 0;
  std::int64_t bytes = 0;
  // Deletions were refused (why, as the "❌" line says it); the sync failed.
  std::string refused;
  // A dry run: what it would send and delete.
  int toSend = 0;
  int toDelete = 0;
};

// A failure of the whole sync: nothing was sent or deleted.
struct SyncError {
  std::string userMessage;  // the "❌" line's text
  Error cause;
};

// Runs the sync between a local folder and a remote folder (a slash path),
// printing the lines of each file sent on the console (nothing when quiet).
std::expected<SyncSummary, SyncError> RunSync(const std::string& apiUrl, const std::string& token,
                                              const std::filesystem::path& local, const std::string& remote,
                                              const SyncOptions& options);

// "✅ Sync complete: ..." or, for a dry run, "🔎 Dry run: ..." (no line end).
std::string SyncSummaryLine(const SyncSummary& summary, bool dryRun);
// The summary as one JSON object (with "error" when deletions were refused).
std::string SyncJson(const SyncSummary& summary, bool dryRun);

}  // namespace hv::ops
