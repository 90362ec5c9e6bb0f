#pragma once
// Copy and move between the panes: the run's worker, its conflict questions
// and the helpers for each of the four source/destination cells.
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "tui/channel.h"
#include "tui/messages.h"
#include "tui/panels.h"

namespace hv::tui {

// Names compared for conflicts: NFC, then lower case.
std::string normalizeName(std::string_view name);

// True when the file system can report on the path (it exists, or a link to
// it does).
bool checkLocalExists(const std::filesystem::path& path);

// Copies a file's bytes: the target is created or truncated; times and
// attributes are not carried over.
Status copyLocal(const std::filesystem::path& source, const std::filesystem::path& target);

// What F3 to F6 act on: the pane's selected entries in listing order, else the
// entry under the cursor (if any).
std::vector<api::FileItem> collectOperands(const PaneModel& pane);

// The error of an operation stopped by Ctrl+C.
inline constexpr const char* kContextCanceled = "context canceled";
// The error of the conflict answer "Quit".
inline constexpr const char* kCancelledByUser = "operation cancelled by user";

// One run's conflict decisions; belongs to the worker alone.
struct CopyContext {
  bool overwriteAll = false;
  bool skipAll = false;
  std::shared_ptr<Chan<Msg>> progressChan;
  std::stop_token ctx;

  // Whether to write over an existing name, asking the user unless an earlier
  // "All" or "Skip All" decides. An error ("Quit", or Ctrl+C) stops the run.
  Result<bool> CheckConflict(const std::string& name);
};

// Yes without asking when nothing exists, else CheckConflict.
Result<bool> resolveConflict(CopyContext& ctx, const std::string& name, bool exists);

// A command that yields the next message of a run's channel; none once the
// channel is closed (or when there is no channel).
Cmd waitForProgress(std::shared_ptr<Chan<Msg>> ch);

// Everything a run needs, copied from the model when it starts: the worker
// never touches the model.
struct CopyRun {
  bool move = false;
  std::vector<api::FileItem> operands;
  bool srcRemote = false;
  bool dstRemote = false;
  std::string srcPath;  // the source pane's folder
  std::string destPath;
  std::string apiUrl;
  std::string token;
};

// The worker: does the run and sends its messages, ending with exactly one
// CopyCompleteMsg; closes the channel afterwards.
void RunCopyWorker(CopyRun run, std::shared_ptr<Chan<Msg>> ch, std::stop_token stop);

// Splits a one-operand destination into folder and target name. A path that
// ends in a separator is the folder itself and the name stays empty (the
// operand keeps its own name).
struct DestSplit {
  std::string folder;
  std::string name;
};
DestSplit SplitDestination(const std::string& path, bool remote);

}  // namespace hv::tui
