#pragma once
// The flags only some commands take (--json, -r, -n, --exclude, --include,
// --delete, --max-delete):
// which command takes which, their help and examples, and their values for
// the command being run.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "ops/path_filter.h"

namespace CLI {
class App;
}

namespace hv::cli {

struct CommandFlag {
  std::string shortName;  // without the dash, may be empty
  std::string longName;   // without the dashes
  std::string value;      // the value's name for a flag that takes one ("GLOB")
  std::string help;
  std::string example;    // one line of the command's help
};

// The command's own flags, in the order they are shown.
std::vector<CommandFlag> CommandFlags(const std::string& command);

// The values of the command being run; reset by AddCommandFlags.
struct CommandFlagValues {
  bool json = false;
  bool recursive = false;
  bool dryRun = false;
  bool deleteExtras = false;  // sync --delete
  int maxDelete = -1;         // sync --max-delete; -1 when not given
  std::vector<ops::FilterRule> filters;  // --exclude and --include in the order given
};
CommandFlagValues& Flags();

// Declares the command's flags on its parser.
void AddCommandFlags(CLI::App& sub, const std::string& command);
// After a successful parse: collects the values that need the order they were given in.
void TakeCommandFlags(const CLI::App& sub);

// util::HandleError, or with --json the object {"error": userMessage} on
// standard output in place of the "❌" line (the cause still on standard error).
void ReportError(std::string_view userMessage, std::string_view logMessage, const Error& err,
                 log::Attrs attrs = {});

// A word that is a flag taking its value as the next word ("--exclude").
bool TakesValue(const std::string& word);

}  // namespace hv::cli
