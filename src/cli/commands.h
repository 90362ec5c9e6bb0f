#pragma once
// The handlers of the subcommands. A handler gets the positional arguments (flags
// removed), reports its own failures on the console and in the log, and returns.
#include <string>
#include <vector>

namespace hv::cli {

using Args = std::vector<std::string>;

// Process-wide flag values, set by the parser before any handler runs.
struct Options {
  bool noLog = false;
  bool force = false;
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

// Prints the honest "not available yet" line for a command that is not built yet.
void NotAvailableYet(const std::string& command);

}  // namespace hv::cli
