/*
 * Drives the command-line front end through Run and CompleteWords and checks the command list,
 * argument and flag errors, help text, and shell completion. It also checks how flags, environment
 * variables and defaults decide options. RunLine isolates each run by capturing console output,
 * standard input and std::cerr, and by resetting the failure state first. GlobalOptions, Flags and
 * the network retry count are read after Run returns, so the parsed state outlives the run that
 * set it. UnreachableService swaps in a temporary home folder holding a stored session, so
 * commands that reach their handlers find credentials instead of asking for a login.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "auth/session.h"
#include "cli/app.h"
#include "cli/command_flags.h"
#include "net/retry.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/errors.h"

using namespace hv::cli;

namespace {

// Holds Run's return status, the captured console output, and everything written to std::cerr. A
// command-line error shows up in both streams: out holds the bare message and err starts with
// "Error: " followed by that message.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs a command line with --no-log appended, so nothing reaches a log folder;
// standard input is empty, so any question is declined.
Outcome RunLine(std::vector<std::string> args) {
  args.push_back("--no-log");
  std::ostringstream out, err;
  std::istringstream in;
  // For the Capture's lifetime, which lasts until RunLine returns, console writes go to out and
  // console reads come from the empty in.
  hv::console::Capture capture(&out, nullptr, &in);
  // Clears the failed state before each run, so a failure recorded by an earlier run cannot change
  // this run's status.
  hv::util::ResetFailed();
  // Redirects std::cerr into err just for the call to Run, then puts the original buffer back.
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  const int status = hv::cli::Run(args);
  std::cerr.rdbuf(oldErr);
  return {status, out.str(), err.str()};
}

// Splits text on newlines with getline. A trailing newline adds no empty last element, while an
// empty middle line is kept: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

TEST(CommandTree, NineteenCommandsInOrder) {
  std::vector<std::string> names;
  // Commands() is read twice, first for the display order of all names and then for which entries
  // carry force help.
  for (const auto& c : Commands()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"login", "logout", "ls", "put", "get", "cat", "mkdir",
                                              "rm", "touch", "df", "mv", "web", "diff", "sync", "cp",
                                              "completion", "du", "tui", "open", "help"}));
  std::vector<std::string> withForce;
  for (const auto& c : Commands()) {
    // A non-empty forceHelp marks a command that declares -f/--force. Only the six listed do, and
    // the other tests rely on that split.
    if (!c.forceHelp.empty()) withForce.push_back(c.name);
  }
  EXPECT_EQ(withForce, (std::vector<std::string>{"put", "get", "rm", "touch", "mv", "cp"}));
}

TEST(CommandLine, ErrorsStatusesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output; for status 0 only its start is compared
  } cases[] = {
      {{"ls", "a", "b"}, 1, "accepts at most 1 arg(s), received 2\n"},
      {{"put", "onlyone"}, 1, "accepts 2 arg(s), received 1\n"},
      {{"cp", "a", "b", "c"}, 1, "accepts 2 arg(s), received 3\n"},
      {{"completion"}, 1, "accepts 1 arg(s), received 0\n"},
      {{"completion", "tcsh"}, 1, "invalid argument \"tcsh\" for \"hvcli completion\"\n"},
      {{"completion", "bash", "zsh"}, 1, "accepts 1 arg(s), received 2\n"},
      {{"sync", "push", "a", "/b"}, 1, "invalid argument \"push\" for \"hvcli sync\": put or get\n"},
      {{"sync", "put", "a"}, 1, "accepts 3 arg(s), received 2\n"},
      {{"sync", "put", "a", "/b", "--max-delete", "-1"}, 1,
       "--max-delete: invalid argument \"-1\": a whole number of 0 or more is required\n"},
      {{"ls", "--delete"}, 1, "unknown flag: --delete\n"},
      {{"ls", "-f", "/"}, 1, "unknown shorthand flag: 'f' in -f\n"},
      {{"df", "--force"}, 1, "unknown flag: --force\n"},
      {{"ls", "-v"}, 1, "unknown shorthand flag: 'v' in -v\n"},
      {{"nosuch"}, 1, "unknown command \"nosuch\" for \"hvcli\"\n"},
      // An unknown flag is found before help is considered.
      {{"ls", "-f", "--help"}, 1, "unknown shorthand flag: 'f' in -f\n"},
      // Help comes before the argument rule.
      {{"put", "onlyone", "--help"}, 0, "Upload files/folders (Resumable & Recursive)\n"},
      {{"--version"}, 0, "hvcli version 0.9.0\n"},
      {{"-v"}, 0, "hvcli version 0.9.0\n"},
      {{"completion", "fish"}, 0, "# fish completion for hvcli\n"},
      {{"mkdir", "/x", "-h"}, 0, "Create a new folder\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunLine(c.args);
    // Labels failure messages with the first one or two words of the command line.
    const std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(o.status, c.status) << line;
    // For an error, stdout must equal the message exactly, and stderr must start with "Error: "
    // plus the same message. rfind with position 0 is used as a starts-with test.
    if (c.status == 1) {
      EXPECT_EQ(o.out, c.out) << line;
      EXPECT_EQ(o.err.rfind("Error: " + c.out, 0), 0u) << line << "\n" << o.err;
    } else {
      // For a success, only the start of stdout is checked, since help and completion output is
      // long; stderr must stay empty.
      EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << line << "\n" << o.out;
      EXPECT_EQ(o.err, "") << line;
    }
  }
  // After the error line: the usage of the command, or only a hint for an unknown command.
  EXPECT_NE(RunLine({"put", "x"}).err.find("Usage:\n  hvcli put [local-source] [remote-destination] [flags]\n"),
            std::string::npos);
  // An unknown command gets only the error and a single hint line on stderr, with no usage block.
  EXPECT_EQ(RunLine({"nosuch"}).err, "Error: unknown command \"nosuch\" for \"hvcli\"\nRun 'hvcli --help' for usage.\n");
}

// A home folder holding a session whose service cannot be reached: commands
// that get past their questions fail at once instead of starting a login.
class UnreachableService {
 public:
  UnreachableService() {
    // The folder name includes the process id, so test processes running at the same time each get
    // their own home.
    home_ = std::filesystem::temp_directory_path() / ("hv_cli_unit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Saves the old home value before HOME or USERPROFILE is pointed at the new folder. The
    // session is saved after the switch, so it lands in the temporary home.
    oldHome_ = hv::platform::GetEnv(HomeVar()).value_or("");
    hv::platform::SetEnv(HomeVar(), home_.string(), true);
    // Fail at once: no retries against a port nobody answers on.
    hv::platform::SetEnv("HALVORA_RETRIES", "0", true);
    hv::auth::StoredSession s;
    s.ApiURL = "http://127.0.0.1:9/api/v4.3";
    s.Token.AccessToken = "unit";
    // An expiry one hour ahead keeps the token from counting as expired while the test runs.
    s.Token.Expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    (void)hv::auth::SaveSession(s);
  }
  ~UnreachableService() {
    hv::platform::SetEnv(HomeVar(), oldHome_, true);
    hv::platform::UnsetEnv("HALVORA_RETRIES");
    std::filesystem::remove_all(home_);
  }

 private:
  // Windows takes the home folder from USERPROFILE; other platforms take it from HOME.
  static const char* HomeVar() { return hv::platform::IsWindows() ? "USERPROFILE" : "HOME"; }
  std::filesystem::path home_;
  std::string oldHome_;
};

// With empty input, any confirmation would be declined and print "Operation cancelled.". The
// absence of that text shows the force flag skipped the question, whether it came before or after
// the paths.
TEST(CommandLine, ForceInEitherPositionOnlyWhereDeclared) {
  UnreachableService service;
  for (const auto& args : {std::vector<std::string>{"rm", "-f", "/x"}, {"rm", "/x", "--force"},
                           {"touch", "/x", "-f"}, {"mv", "-f", "/a", "/b"}}) {
    const Outcome o = RunLine(args);
    EXPECT_EQ(o.err.find("Error:"), std::string::npos) << args[0] << o.err;
    EXPECT_EQ(o.out.find("Operation cancelled."), std::string::npos) << args[0] << o.out;
    // Options are read after Run returns, so the parse must leave them in place.
    EXPECT_TRUE(GlobalOptions().force) << args[0];
    EXPECT_TRUE(GlobalOptions().noLog);
  }
  // Running rm without -f must clear force again, so the option is rebuilt on every run rather
  // than left over from the previous one.
  RunLine({"rm", "/x"});
  EXPECT_FALSE(GlobalOptions().force);
}

// Calls Run directly instead of RunLine, because RunLine always puts --no-log last; here the flag
// goes first in one run and last in the other.
TEST(CommandLine, NoLogBeforeOrAfterTheCommand) {
  std::ostringstream out;
  std::istringstream in;
  hv::console::Capture capture(&out, nullptr, &in);
  hv::util::ResetFailed();
  EXPECT_EQ(hv::cli::Run({"--no-log", "rm", "/a"}), 0);
  EXPECT_TRUE(GlobalOptions().noLog);
  EXPECT_EQ(hv::cli::Run({"rm", "/a", "--no-log"}), 0);
  EXPECT_TRUE(GlobalOptions().noLog);
}

TEST(CommandLine, TransfersFromTheFlagElseTheEnvironmentElseFour) {
  UnreachableService service;
  struct Case {
    std::vector<std::string> args;
    const char* env;  // HALVORA_TRANSFERS, nullptr: unset
    int status;
    int transfers;            // when status is 0
    std::string error;        // standard output when status is 1
  } cases[] = {
      {{"rm", "/x"}, nullptr, 0, 4, ""},
      {{"rm", "/x"}, "1", 0, 1, ""},
      {{"rm", "/x"}, "", 0, 4, ""},
      {{"--transfers", "8", "rm", "/x"}, "1", 0, 8, ""},
      {{"rm", "/x", "--transfers=2"}, nullptr, 0, 2, ""},
      {{"rm", "/x", "--transfers", "16"}, nullptr, 0, 16, ""},
      {{"rm", "/x", "--transfers", "0"}, nullptr, 1, 0,
       "invalid argument \"0\" for \"--transfers\" flag: not a whole number from 1 to 16\n"},
      {{"rm", "/x", "--transfers", "17"}, "2", 1, 0,
       "invalid argument \"17\" for \"--transfers\" flag: not a whole number from 1 to 16\n"},
      {{"rm", "/x"}, "four", 1, 0, "invalid HALVORA_TRANSFERS \"four\": not a whole number from 1 to 16\n"},
      // The flag decides; a bad variable then does not matter.
      {{"rm", "/x", "--transfers", "3"}, "x", 0, 3, ""},
  };
  for (const auto& c : cases) {
    // Sets or unsets HALVORA_TRANSFERS for every case, so no case inherits the variable from the
    // one before.
    if (c.env) hv::platform::SetEnv("HALVORA_TRANSFERS", c.env, true);
    else hv::platform::UnsetEnv("HALVORA_TRANSFERS");
    const Outcome o = RunLine(c.args);
    const std::string line = (c.env ? std::string(c.env) : "unset") + ": " + o.out;
    EXPECT_EQ(o.status, c.status) << line;
    // On success the parsed transfer count is compared; on failure the exact message printed to
    // stdout is compared.
    if (c.status == 0) EXPECT_EQ(GlobalOptions().transfers, c.transfers) << line;
    else EXPECT_EQ(o.out, c.error) << line;
  }
  hv::platform::UnsetEnv("HALVORA_TRANSFERS");
}

TEST(Help, RootHelpOpensWithTheLongDescription) {
  // Running with no arguments prints the root help. At least 27 lines are required so that every
  // index up to 26 below is valid.
  const auto lines = Lines(RunLine({}).out);
  ASSERT_GT(lines.size(), 27u);
  EXPECT_EQ(lines[0], "Halvora CLI (hvcli) - Manage your cloud files from the terminal.");
  EXPECT_EQ(lines[3], "  • Resumable Uploads & Downloads");
  EXPECT_EQ(lines[9], "  login    Log in via OAuth2");
  EXPECT_EQ(lines[14], "  diff     Compare local vs remote folder");
  EXPECT_EQ(lines[15], "  sync     Sync local and remote folders one way");
  EXPECT_EQ(lines[23], "  web      Open Halvora web");
  EXPECT_EQ(lines[25], "Type \"hvcli [command] --help\" for details on specific commands.");
  EXPECT_EQ(lines[26], "");
  for (int i : {1, 7, 24}) EXPECT_EQ(lines[i], "") << i;
  // The --help flag, the help command and a bare run must all print the same text.
  EXPECT_EQ(RunLine({"--help"}).out, RunLine({}).out);
  EXPECT_EQ(RunLine({"help"}).out, RunLine({}).out);
}

TEST(Help, UsageLinesAndExamples) {
  const std::string ls = RunLine({"ls", "--help"}).out;
  EXPECT_NE(ls.find("  hvcli ls [path] [flags]\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("Examples:\n  hvcli ls /\n  hvcli ls /Photos\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("Global Flags:\n      --no-log          Disable logging to disk\n"
                    "      --retries int     Times a failed request is tried again (default 4, or HALVORA_RETRIES)\n"
                    "      --transfers int   Files that put, get, cp and sync of a folder move at once, 1 to 16 "
                    "(default 4, or HALVORA_TRANSFERS)\n"),
            std::string::npos)
      << ls;
  // The help command followed by a command name prints the same text as that command's --help.
  EXPECT_EQ(ls, RunLine({"help", "ls"}).out);
  const std::string comp = RunLine({"completion", "-h"}).out;
  EXPECT_NE(comp.find("  hvcli completion [bash|zsh|fish|powershell]\n"), std::string::npos) << comp;
  const std::string rm = RunLine({"rm", "-h"}).out;
  EXPECT_NE(rm.find("-f, --force     Remove without confirmation"), std::string::npos) << rm;
  // df declares no force flag, so its help must not mention --force at all.
  EXPECT_EQ(RunLine({"df", "-h"}).out.find("--force"), std::string::npos);
}

TEST(CommandLine, RetriesFromTheFlagTheVariableOrTheDefault) {
  // Clears any outer HALVORA_RETRIES, so the first case sees the variable unset.
  hv::platform::UnsetEnv("HALVORA_RETRIES");
  struct Case {
    std::vector<std::string> args;
    const char* env;  // HALVORA_RETRIES, nullptr: unset
    int status;
    int retries;      // in force afterwards, when status is 0
    std::string out;  // when status is 1
  } cases[] = {
      {{"completion", "bash"}, nullptr, 0, 4, ""},
      {{"completion", "bash"}, "0", 0, 0, ""},
      {{"completion", "bash"}, "7", 0, 7, ""},
      {{"--retries", "2", "completion", "bash"}, "7", 0, 2, ""},  // the flag wins
      {{"completion", "bash", "--retries=0"}, nullptr, 0, 0, ""},
      {{"completion", "bash"}, "", 0, 4, ""},
      {{"completion", "bash"}, "many", 1, 0,
       "invalid HALVORA_RETRIES \"many\": a whole number from 0 to 100 is required\n"},
      {{"completion", "bash"}, "-1", 1, 0,
       "invalid HALVORA_RETRIES \"-1\": a whole number from 0 to 100 is required\n"},
      {{"completion", "bash", "--retries", "101"}, nullptr, 1, 0,
       "invalid argument \"101\" for \"--retries\": at most 100\n"},
  };
  for (const auto& c : cases) {
    if (c.env) hv::platform::SetEnv("HALVORA_RETRIES", c.env, true);
    else hv::platform::UnsetEnv("HALVORA_RETRIES");
    // Sets the retry count to -1 before each run, so a value left by an earlier case cannot pass
    // for the one this run set.
    hv::net::SetRetries(-1);
    const Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    if (c.status == 0) EXPECT_EQ(hv::net::Retries(), c.retries) << (c.env ? c.env : "unset");
    else EXPECT_EQ(o.out, c.out);
  }
  // A retries value that is not a number fails the run.
  EXPECT_EQ(RunLine({"completion", "bash", "--retries", "x"}).status, 1);
  hv::platform::UnsetEnv("HALVORA_RETRIES");
  // Leaves retries at 0 and the variable unset for the tests that follow.
  hv::net::SetRetries(0);
}

TEST(Help, EveryCommandFlagHasAnExample) {
  const struct {
    const char* command;
    std::vector<const char*> flags;
  } cases[] = {
      {"ls", {"--json"}},
      {"df", {"--json"}},
      {"du", {"--json"}},
      {"diff", {"-r", "--json", "--exclude", "--include"}},
      {"rm", {"-n"}},
      {"mv", {"-n"}},
      {"cp", {"-n"}},
      {"put", {"-n", "--exclude", "--include"}},
      {"get", {"-n", "--exclude", "--include"}},
      {"sync", {"-n", "--delete", "--max-delete", "--json", "--exclude", "--include"}},
  };
  for (const auto& c : cases) {
    const std::string help = RunLine({c.command, "--help"}).out;
    // Takes the text from "Examples:" up to the Flags heading, so a flag only counts if an example
    // uses it; its line under Flags does not.
    const auto examples = help.substr(help.find("Examples:\n"), help.find("\nFlags:\n") - help.find("Examples:\n"));
    for (const char* flag : c.flags) {
      // The flag must follow a space and be followed by a space or a newline, so it matches only
      // as a whole word: " -n" cannot match inside " --no-log".
      const bool shown = examples.find(std::string(" ") + flag + " ") != std::string::npos ||
                         examples.find(std::string(" ") + flag + "\n") != std::string::npos;
      EXPECT_TRUE(shown) << c.command << " " << flag << "\n" << help;
    }
  }
  EXPECT_NE(RunLine({"diff", "--help"}).out.find("-r, --recursive      Compare the whole tree (without it, one level only)"),
            std::string::npos);
  // Flags stay with the commands that declare them.
  EXPECT_EQ(RunLine({"cat", "x", "--json"}).out, "unknown flag: --json\n");
  EXPECT_EQ(RunLine({"ls", "-n"}).out, "unknown shorthand flag: 'n' in -n\n");
}

TEST(CommandLine, FilterRulesKeepTheOrderGivenAcrossBothFlags) {
  // Help ends the run before any handler: the parse alone is looked at.
  RunLine({"diff", "--exclude", "a", "x", "--include=b", "--help", "--exclude", "/c/", "--include", "d"});
  using hv::ops::FilterRule;
  // In each rule, true marks an include and the second member is the pattern. The order follows
  // the command line across both flags: exclude a, include b, exclude /c/, include d. The
  // positional x is not a rule.
  EXPECT_EQ(Flags().filters,
            (std::vector<FilterRule>{{false, "a"}, {true, "b"}, {false, "/c/"}, {true, "d"}}));
  // A fresh parse starts with empty filters, so rules from one run never add onto the next.
  RunLine({"diff", "--help"});
  EXPECT_TRUE(Flags().filters.empty());
  RunLine({"sync", "put", "a", "/b", "--delete", "--max-delete", "7", "-n", "--help"});
  EXPECT_TRUE(Flags().deleteExtras);
  EXPECT_TRUE(Flags().dryRun);
  EXPECT_EQ(Flags().maxDelete, 7);
  RunLine({"sync", "--help"});
  // Without --max-delete, maxDelete reads -1, and the run before must not leave 7 behind.
  EXPECT_EQ(Flags().maxDelete, -1);
}

// A command-name candidate carries a tab and its description. NoFileComp tells the shell to add no
// file names, Default leaves the slot to the shell's own file completion, and Error marks a word
// list that cannot be completed.
TEST(Completion, CandidatesAndDirectives) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> candidates;
    Directive directive;
  } cases[] = {
      {{"comp"}, {"completion\tGenerate completion script"}, Directive::NoFileComp},
      {{"lo"}, {"login\tLog in via browser (OAuth2)", "logout\tLog out and clear session"}, Directive::NoFileComp},
      {{"--no-log", "comp"}, {"completion\tGenerate completion script"}, Directive::NoFileComp},
      {{"completion", "b"}, {"bash"}, Directive::NoFileComp},
      {{"completion", ""}, {"bash", "zsh", "fish", "powershell"}, Directive::NoFileComp},
      {{"completion", "bash", ""}, {}, Directive::NoFileComp},
      {{"help", "mk"}, {"mkdir"}, Directive::NoFileComp},
      {{"diff", ""}, {}, Directive::Default},
      {{"diff", "--no-log", "./lo"}, {}, Directive::Default},
      {{"put", "./x"}, {}, Directive::Default},
      {{"put", "./x", "/"}, {}, Directive::Default},
      {{"rm", "--f"}, {"--force"}, Directive::NoFileComp},
      {{"ls", "-"}, {"--help", "-h", "--json", "--no-log", "--retries", "--transfers"}, Directive::NoFileComp},
      {{"diff", "-"},
       {"--exclude", "--help", "-h", "--include", "--json", "--recursive", "-r", "--no-log", "--retries", "--transfers"},
       Directive::NoFileComp},
      {{"diff", "--rec"}, {"--recursive"}, Directive::NoFileComp},
      {{"sy"}, {"sync\tMake one folder hold what another holds (put: local to remote, get: remote to local)"},
       Directive::NoFileComp},
      {{"sync", ""}, {"put", "get"}, Directive::NoFileComp},
      {{"sync", "g"}, {"get"}, Directive::NoFileComp},
      // The local side is the shell's: the source of put, the destination of get.
      {{"sync", "put", "./Ph"}, {}, Directive::Default},
      {{"sync", "--max-delete", "3", "get", "/Photos", "./"}, {}, Directive::Default},
      {{"sync", "put", "./a", "/b", ""}, {}, Directive::NoFileComp},
      {{"sync", "--d"}, {"--delete", "--dry-run"}, Directive::NoFileComp},
      {{"sync", "--m"}, {"--max-delete"}, Directive::NoFileComp},
      {{"put", "--ex"}, {"--exclude"}, Directive::NoFileComp},
      // A filter's value is no argument: the local path is still the first one.
      {{"diff", "--exclude", "*.o", "./lo"}, {}, Directive::Default},
      // A flag's value is no command or argument.
      {{"--transfers", "2", "comp"}, {"completion\tGenerate completion script"}, Directive::NoFileComp},
      {{"--retries", "0", "comp"}, {"completion\tGenerate completion script"}, Directive::NoFileComp},
      {{"nosuch", ""}, {}, Directive::Error},
  };
  for (const auto& c : cases) {
    // The last word is the one being completed; it is the partial word, or empty when nothing has
    // been typed yet.
    const Completion got = CompleteWords(c.words);
    EXPECT_EQ(got.candidates, c.candidates) << c.words.back();
    EXPECT_EQ(got.directive, c.directive) << c.words.back();
  }
  // Names alone list every visible command, never the hidden request.
  const Completion all = CompleteWords({""});
  // A bare empty word lists exactly as many candidates as Commands() has entries.
  EXPECT_EQ(all.candidates.size(), Commands().size());
  for (const auto& cand : all.candidates) EXPECT_FALSE(cand.starts_with("__")) << cand;
}

TEST(CommandLine, WordsAfterDoubleDashAreArguments) {
  // RunLine appends --no-log, which after "--" is one more argument.
  const Outcome o = RunLine({"ls", "--", "-a", "ls"});
  EXPECT_EQ(o.status, 1);
  // After "--" the words -a, ls and the appended --no-log are all positionals, which makes three
  // arguments against ls's limit of one.
  EXPECT_EQ(o.out, "accepts at most 1 arg(s), received 3\n");
  // A "--" placed before the command turns "ls" into a plain word, which the root reports as an
  // unknown command.
  EXPECT_EQ(RunLine({"--", "ls"}).out, "unknown command \"ls\" for \"hvcli\"\n");
}
