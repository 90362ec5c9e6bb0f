#pragma once
// The handlers of the subcommands. A handler gets the positional arguments (flags
// removed), reports its own failures on the console and in the log, and returns.
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace hv::cli {

using Args = std::vector<std::string>;

// Process-wide flag values, set by the parser before any handler runs.
struct Options {
  bool noLog = false;
  bool force = false;
  int retries = -1;  // --retries; -1 when not given
  // Files that put, get and cp of a folder move at once: --transfers, else
  // HALVORA_TRANSFERS, else 4.
  int transfers = 4;
};
Options& GlobalOptions();

// session_cmds.cpp
void LoginCmd(const Args& args);
void LogoutCmd(const Args& args);
void WebCmd(const Args& args);
// browse_cmds.cpp
void LsCmd(const Args& args);
void DfCmd(const Args& args);
void DuCmd(const Args& args);
// object_cmds.cpp
void MkdirCmd(const Args& args);
void RmCmd(const Args& args);
void TouchCmd(const Args& args);
void MvCmd(const Args& args);
void CpCmd(const Args& args);
// transfer_cmds.cpp
void PutCmd(const Args& args);
void GetCmd(const Args& args);
void CatCmd(const Args& args);
void OpenCmd(const Args& args);
void DiffCmd(const Args& args);
void SyncCmd(const Args& args);
// tui_cmd.cpp: returns the process exit status (1 when the file manager cannot run).
int TuiCmd(const Args& args);

// Shell completion. NoSpace: complete paths, no space after the one inserted;
// Error: offer nothing at all; Default: no candidates of ours, the shell
// completes local file names; NoFileComp: only our candidates, never file names.
enum class Directive { NoSpace, Error, Default, NoFileComp };
struct Completion {
  std::vector<std::string> candidates;
  Directive directive = Directive::Default;
};
// remote_completion.cpp: candidates for a remote path being typed. Quiet: never
// logs in, never refreshes, never prints.
Completion RemotePathCompletion(const std::string& command, const Args& given,
                                const std::string& word);

// Lexical parts of a remote path as the object commands split it: the directory
// part (before the last slash, cleaned; "." without a slash, "/" for a top-level
// path) and the last element (after trailing slashes; "/" for slashes only, "."
// for an empty path).
std::string DirPart(const std::string& path);
std::string LastElement(const std::string& path);

// Closes a walk in which some items failed: the count line in place of the
// success line, a Warn record, and the command marked failed. False (and
// nothing done) when every item went through.
bool FinishedWithFailures(int failedItems, std::string_view logMessage, log::Attrs attrs);

}  // namespace hv::cli
