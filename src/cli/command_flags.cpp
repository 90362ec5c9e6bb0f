/*
 * Describes each subcommand's extra flags and binds them to one shared set of values. CommandFlags
 * returns the flag table for a command name. AddCommandFlags clears the shared values and
 * registers those flags on a CLI11 subcommand before parsing. After the parse, TakeCommandFlags
 * copies the --exclude and --include values into the filter list in the order they were typed.
 * ReportError and the commands read the same values through Flags(), so --json switches both
 * normal output and error output to JSON.
 */
#include "cli/command_flags.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <ostream>

#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {
namespace {

// These long names are used both to build the flag table and to pick a bound field in
// AddCommandFlags, so renaming one here changes both places together.
constexpr const char* kJson = "json";
constexpr const char* kRecursive = "recursive";
constexpr const char* kDryRun = "dry-run";
constexpr const char* kExclude = "exclude";
constexpr const char* kInclude = "include";
constexpr const char* kDelete = "delete";
constexpr const char* kMaxDelete = "max-delete";

// Each CommandFlag is given as short name, long name, value name, help line and example, with the
// program name put in front of the example; an empty value name marks a plain on/off flag.
CommandFlag Json(const std::string& example) {
  return {"", kJson, "", "Print one JSON document for scripts", "  hvcli " + example};
}
CommandFlag DryRun(const std::string& example) {
  return {"n", kDryRun, "", "Print what would be done; change nothing, ask nothing", "  hvcli " + example};
}
std::vector<CommandFlag> Filters(const std::string& excludeExample, const std::string& includeExample) {
  return {{"", kExclude, "GLOB", "Leave out files whose path matches GLOB (repeatable)", "  hvcli " + excludeExample},
          {"", kInclude, "GLOB", "Take only files whose path matches GLOB (repeatable; the first match decides)",
           "  hvcli " + includeExample}};
}

}  // namespace

// An unknown command gets an empty list, so it registers no extra flags. Any entry with a value
// name becomes an option that takes a word after it.
std::vector<CommandFlag> CommandFlags(const std::string& command) {
  if (command == "ls") return {Json("ls /Photos --json")};
  if (command == "df") return {Json("df --json")};
  if (command == "du") return {Json("du /Photos --json")};
  if (command == "diff") {
    std::vector<CommandFlag> f{
        {"r", kRecursive, "", "Compare the whole tree (without it, one level only)",
         "  hvcli diff -r ./Photos /Backup/Photos"},
        Json("diff -r ./Photos /Backup/Photos --json")};
    for (auto& x : Filters("diff -r ./Project /Project --exclude 'build/' --exclude '*.o'",
                           "diff -r ./Photos /Photos --include '*.jpg'"))
      f.push_back(std::move(x));
    return f;
  }
  if (command == "put") {
    std::vector<CommandFlag> f{DryRun("put ./MyPhotos /Backup -n")};
    for (auto& x : Filters("put ./Project /Backup --exclude 'build/' --exclude '*.tmp'",
                           "put ./Photos /Backup --include '*.jpg'"))
      f.push_back(std::move(x));
    return f;
  }
  if (command == "get") {
    std::vector<CommandFlag> f{DryRun("get /Photos ./Downloads -n")};
    for (auto& x : Filters("get /Project . --exclude '*.log'", "get /Photos ./Downloads --include '/2024/'"))
      f.push_back(std::move(x));
    return f;
  }
  if (command == "cp") return {DryRun("cp /photos /backup/myphotos -n")};
  if (command == "sync") {
    std::vector<CommandFlag> f{
        DryRun("sync put ./Photos /Backup/Photos -n"),
        {"", kDelete, "",
         "Also delete what the destination holds and the source does not (only after every file was sent)",
         "  hvcli sync put ./Photos /Backup/Photos --delete"},
        {"", kMaxDelete, "N", "With --delete: delete nothing if more than N objects would go",
         "  hvcli sync get /Projects ./Projects --delete --max-delete 20"},
        Json("sync put ./Photos /Backup/Photos --json")};
    for (auto& x : Filters("sync put ./Project /Project --exclude 'build/' --exclude '*.tmp'",
                           "sync get /Photos ./Photos --include '*.jpg'"))
      f.push_back(std::move(x));
    return f;
  }
  if (command == "rm") return {DryRun("rm /TempFolder -n")};
  if (command == "mv") return {DryRun("mv /temp /trash -n")};
  return {};
}

// A single static instance holds the values for every command, so only one parse's flags exist at
// a time.
CommandFlagValues& Flags() {
  static CommandFlagValues values;
  return values;
}

void AddCommandFlags(CLI::App& sub, const std::string& command) {
  // Resetting first clears booleans and filters left over from an earlier parse in the same
  // process.
  Flags() = {};
  for (const auto& f : CommandFlags(command)) {
    const std::string names = (f.shortName.empty() ? "" : "-" + f.shortName + ",") + "--" + f.longName;
    if (f.longName == kJson) sub.add_flag(names, Flags().json);
    if (f.longName == kRecursive) sub.add_flag(names, Flags().recursive);
    if (f.longName == kDryRun) sub.add_flag(names, Flags().dryRun);
    if (f.longName == kDelete) sub.add_flag(names, Flags().deleteExtras);
    // For --max-delete the value must be 1 to 9 decimal digits, so it always fits an int. For
    // example, "20" passes, while "-1", "" and "1e3" get the error text. The continue skips the
    // generic option registration below.
    if (f.longName == kMaxDelete) {
      sub.add_option(names, Flags().maxDelete)
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                const bool digits = !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
                return digits ? "" : "invalid argument \"" + v + "\": a whole number of 0 or more is required";
              },
              "N"));
      continue;
    }
    // One value per occurrence; their order is read back from the parse.
    if (!f.value.empty()) sub.add_option(names)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
}

// parse_order lists an option once per occurrence, and a separate index into each option's results
// walks along with it. For example, "--exclude a --include b --exclude c" gives filters (exclude
// a), (include b), (exclude c). That keeps the typed order, which the include help relies on.
void TakeCommandFlags(const CLI::App& sub) {
  const CLI::Option* exclude = sub.get_option_no_throw("--exclude");
  const CLI::Option* include = sub.get_option_no_throw("--include");
  std::size_t nextExclude = 0, nextInclude = 0;
  for (const CLI::Option* opt : sub.parse_order()) {
    if (opt == nullptr) continue;
    if (opt == exclude && nextExclude < exclude->results().size())
      Flags().filters.push_back({false, exclude->results()[nextExclude++]});
    if (opt == include && nextInclude < include->results().size())
      Flags().filters.push_back({true, include->results()[nextInclude++]});
  }
}

// Without --json the message goes through the shared error handler. With --json, stdout gets a
// single {"error": message} document and the cause goes to stderr, so stdout still parses. Either
// way the run is marked failed and the error is logged.
void ReportError(std::string_view userMessage, std::string_view logMessage, const Error& err, log::Attrs attrs) {
  if (!Flags().json) return util::HandleError(userMessage, logMessage, err, std::move(attrs));
  util::MarkFailed();
  const nlohmann::json doc = {{"error", userMessage}};
  console::Out() << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  console::Err() << "   Cause: " << util::CauseText(err.message()) << "\n" << std::flush;
  attrs.emplace_back("error", err);
  log::Error(logMessage, std::move(attrs));
}

// Completion uses this to know that the next word is a value for these flags, not a positional
// argument.
bool TakesValue(const std::string& word) {
  return word == "--exclude" || word == "--include" || word == "--max-delete";
}

}  // namespace hv::cli
