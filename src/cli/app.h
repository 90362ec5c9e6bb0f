#pragma once
// The command tree: every subcommand with its texts, argument rule, flags,
// completion and handler; parsing, help, and the run of one command line.
#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace hv::cli {

enum class ArgRule { Any, Exactly, AtMost };

struct CommandInfo {
  std::string name;
  std::string shortDesc;
  std::string use;  // "ls [path]"
  std::vector<std::string> examples;
  ArgRule rule = ArgRule::Any;
  int count = 0;
  std::vector<std::string> validArgs;  // non-empty: the argument must be one of these
  std::string forceHelp;               // non-empty: the command takes --force/-f
  bool flagsInUse = true;              // "[flags]" appended to the usage line
  std::function<int(const Args&)> run;
  // Completion of positional arguments; empty: none (the shell's file names).
  std::function<Completion(const Args& given, const std::string& word)> complete;
};

// The subcommands in the order they are added to the root.
const std::vector<CommandInfo>& Commands();
const CommandInfo* FindCommand(const std::string& name);

// Help of a subcommand, or of the root when cmd is null.
std::string HelpText(const CommandInfo* cmd);
// The usage part of the help (printed after a command-line error).
std::string UsageText(const CommandInfo* cmd);

// Runs one command line (the words after the program name) and returns the
// process exit status.
int Run(const std::vector<std::string>& args);

// The hidden completion request: words typed after the program name, the last
// one being the word under the cursor (possibly empty).
Completion CompleteWords(const std::vector<std::string>& words);

// Completion scripts; empty for an unknown shell.
std::string CompletionScript(const std::string& shell);

}  // namespace hv::cli
