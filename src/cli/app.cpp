// The command tree and the run of one command line: flags and subcommands are
// parsed by CLI11; argument rules, help, usage and errors are ours, because
// their exact texts are part of the program's face.
#include "cli/app.h"
#include "cli/dotenv.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <ostream>

#include "build_config.h"
#include "cli/command_flags.h"
#include "log/log.h"
#include "net/retry.h"
#include "ops/engine.h"
#include "platform/platform.h"
#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {
namespace {

// The program name in usage lines, error texts, help-flag descriptions and logged command names.
constexpr const char* kProgram = "hvcli";
// A first word equal to this sends Run to the completion request instead of the normal parse.
constexpr const char* kCompleteCmd = "__complete";

// Root help text, shown by HelpText(nullptr) for --help, for "help" with no topic, and when no
// command is given.
constexpr const char* kLongDescription =
    "Halvora CLI (hvcli) - Manage your cloud files from the terminal.\n"
    "\n"
    "Key Features:\n"
    "  • Resumable Uploads & Downloads\n"
    "  • Recursive Directory Transfers\n"
    "  • Differential Comparison (diff)\n"
    "  • OAuth2 Authentication with Auto-Refresh\n"
    "\n"
    "Commands:\n"
    "  login    Log in via OAuth2\n"
    "  ls       List files and folders\n"
    "  get      Download files/folders\n"
    "  put      Upload files/folders\n"
    "  cp       Copy files/folders on the server\n"
    "  diff     Compare local vs remote folder\n"
    "  sync     Sync local and remote folders one way\n"
    "  mv       Move or rename\n"
    "  rm       Remove files\n"
    "  mkdir    Create folder\n"
    "  cat      View file content\n"
    "  touch    Create empty file\n"
    "  df       Show storage usage\n"
    "  du       Calculate disk usage for a path\n"
    "  web      Open Halvora web\n"
    "\n"
    "Type \"hvcli [command] --help\" for details on specific commands.";

constexpr const char* kRootShort = "A robust CLI tool for Halvora Cloud";
constexpr const char* kNoLogHelp = "Disable logging to disk";
constexpr const char* kRetriesHelp = "Times a failed request is tried again (default 4, or HALVORA_RETRIES)";
// Used by ApplyRetries when neither --retries nor HALVORA_RETRIES is set; the help text above
// states the same number.
constexpr int kDefaultRetries = 4;
constexpr const char* kTransfersHelp =
    "Files that put, get, cp and sync of a folder move at once, 1 to 16 (default 4, or HALVORA_TRANSFERS)";
// Serves both as the completion command's valid arguments, which RuleError checks, and as its
// completion candidates.
const std::vector<std::string> kShells = {"bash", "zsh", "fish", "powershell"};

// Turns a handler that returns nothing into one that returns a status, read from util::Failed
// after the handler finishes.
std::function<int(const Args&)> Void(void (*fn)(const Args&)) {
  return [fn](const Args& a) {
    fn(a);
    // A handler reports its failures itself; any of them makes the status 1.
    return util::Failed() ? 1 : 0;
  };
}

Completion Remote(const std::string& cmd, const Args& given, const std::string& word) {
  return RemotePathCompletion(cmd, given, word);
}

// Captures the command name by value, so the returned completer outlives the argument it was built
// from.
auto RemoteFor(const std::string& cmd) {
  return [cmd](const Args& given, const std::string& word) { return Remote(cmd, given, word); };
}

// Keeps the names that start with word; an empty word matches them all. NoFileComp keeps the shell
// from adding local file names.
Completion FromList(const std::vector<std::string>& names, const std::string& word) {
  Completion c;
  c.directive = Directive::NoFileComp;
  for (const auto& n : names) {
    if (n.starts_with(word)) c.candidates.push_back(n);
  }
  return c;
}

// args.at(0) exists: the command's rule is Exactly 1, and RuleError runs before any handler.
int CompletionCmd(const Args& args) {
  console::Out() << CompletionScript(args.at(0)) << std::flush;
  return 0;
}

int HelpCmd(const Args& args);

// The order here is the index order Run uses to match each CLI11 subcommand to its entry. Listings
// sort by name separately. A non-empty force text gives the command -f/--force.
std::vector<CommandInfo> BuildCommands() {
  const std::string overwrite = "Overwrite existing files without confirmation";
  std::vector<CommandInfo> c;
  // ArgRule::Any is not checked by RuleError, so login takes any number of arguments.
  c.push_back({"login", "Log in via browser (OAuth2)", "login", {}, ArgRule::Any, 0, {}, "", true,
               Void(LoginCmd), {}});
  c.push_back({"logout", "Log out and clear session", "logout", {}, ArgRule::Any, 0, {}, "", true,
               Void(LogoutCmd), {}});
  c.push_back({"ls", "List files and folders", "ls [path]", {"  hvcli ls /", "  hvcli ls /Photos"},
               ArgRule::AtMost, 1, {}, "", true, Void(LsCmd), RemoteFor("ls")});
  c.push_back({"put", "Upload files/folders (Resumable & Recursive)",
               "put [local-source] [remote-destination]",
               {"  hvcli put ./video.mp4 /Videos", "  hvcli put ./MyPhotos /Backup",
                "  hvcli put ./config.json /Settings -f"},
               ArgRule::Exactly, 2, {}, overwrite, true, Void(PutCmd), {}});
  c.push_back({"get", "Download files/folders (Resumable & Recursive)",
               "get [remote-source] [local-destination]",
               {"  hvcli get /Documents/report.pdf .", "  hvcli get /Photos ./Downloads -f"},
               ArgRule::Exactly, 2, {}, overwrite, true, Void(GetCmd), RemoteFor("get")});
  c.push_back({"cat", "Print file content to stdout", "cat [file-path]", {}, ArgRule::Exactly, 1, {},
               "", true, Void(CatCmd), RemoteFor("cat")});
  c.push_back({"mkdir", "Create a new folder", "mkdir [path]", {"  hvcli mkdir /Projects/NewProject"},
               ArgRule::Exactly, 1, {}, "", true, Void(MkdirCmd), RemoteFor("mkdir")});
  c.push_back({"rm", "Remove file or folder", "rm [path]",
               {"  hvcli rm /Trash/old_file.txt", "  hvcli rm /TempFolder -f"}, ArgRule::Exactly, 1,
               {}, "Remove without confirmation", true, Void(RmCmd), RemoteFor("rm")});
  c.push_back({"touch", "Create a new empty file", "touch [path]",
               {"  hvcli touch /Documents/newfile.txt"}, ArgRule::Exactly, 1, {},
               "Overwrite existing file without confirmation", true, Void(TouchCmd),
               RemoteFor("touch")});
  c.push_back({"df", "Show storage usage", "df", {}, ArgRule::Any, 0, {}, "", true, Void(DfCmd), {}});
  c.push_back({"mv", "Move or rename files/folders", "mv [source] [destination]",
               {"  hvcli mv /photos/pic.jpg /archive/", "  hvcli mv /temp /trash -f"},
               ArgRule::Exactly, 2, {}, "Move without confirmation", true, Void(MvCmd),
               RemoteFor("mv")});
  c.push_back({"web", "Open the web interface", "web", {}, ArgRule::Any, 0, {}, "", true,
               Void(WebCmd), {}});
  c.push_back({"diff", "Compare local folder with remote folder", "diff [local-path] [remote-path]",
               {"  hvcli diff ./Photos /Backup/Photos"}, ArgRule::Exactly, 2, {}, "", true,
               Void(DiffCmd), [](const Args& given, const std::string& word) {
                 // The first argument is local: leave it to the shell's file names.
                 if (given.size() == 1) return Remote("diff", given, word);
                 // Default leaves the local side to the shell's own file-name completion.
                 return Completion{{}, Directive::Default};
               }});
  c.push_back({"sync", "Make one folder hold what another holds (put: local to remote, get: remote to local)",
               "sync [put|get] [source] [destination]",
               {"  hvcli sync put ./Photos /Backup/Photos", "  hvcli sync get /Projects ./Projects"},
               ArgRule::Exactly, 3, {}, "", true, Void(SyncCmd), [](const Args& given, const std::string& word) {
                 // The first argument is the direction, offered from the two valid words.
                 if (given.empty()) return FromList({"put", "get"}, word);
                 // The remote side: the source of get, the destination of put.
                 const bool remote = (given.size() == 1 && given[0] == "get") || (given.size() == 2 && given[0] == "put");
                 if (remote) return Remote("sync", given, word);
                 // All three arguments are there, so nothing more is offered.
                 if (given.size() >= 3) return Completion{{}, Directive::NoFileComp};
                 return Completion{{}, Directive::Default};
               }});
  c.push_back({"cp", "Copy files/folders on the server (remote-to-remote)", "cp [source] [destination]",
               {"  hvcli cp /documents/report.pdf /archive/", "  hvcli cp /photos /backup/myphotos -f"},
               ArgRule::Exactly, 2, {}, "Overwrite existing files/folders without confirmation", true,
               Void(CpCmd), RemoteFor("cp")});
  c.push_back({"completion", "Generate completion script", "completion [bash|zsh|fish|powershell]", {},
               ArgRule::Exactly, 1, kShells, "", false, CompletionCmd,
               [](const Args& given, const std::string& word) {
                 // One shell name only: nothing more to offer after it.
                 if (!given.empty()) return Completion{{}, Directive::NoFileComp};
                 return FromList(kShells, word);
               }});
  c.push_back({"du", "Show disk usage for a file or folder", "du [path]",
               {"  hvcli du /documents/report.pdf", "  hvcli du /photos"}, ArgRule::Exactly, 1, {}, "",
               true, Void(DuCmd), RemoteFor("du")});
  // Not wrapped by Void: the handler's own status is returned as it is.
  c.push_back({"tui", "Launch the Terminal User Interface", "tui", {}, ArgRule::Any, 0, {}, "", true,
               TuiCmd, {}});
  c.push_back({"open", "Open a remote file using the system's default application", "open [path]",
               {"  hvcli open /Documents/presentation.pdf"}, ArgRule::Exactly, 1, {}, "", true,
               Void(OpenCmd), RemoteFor("open")});
  // The parser's own help subcommand.
  c.push_back({"help", "Help about any command", "help [command]", {}, ArgRule::Any, 0, {}, "", true,
               HelpCmd, [](const Args& given, const std::string& word) {
                 if (!given.empty()) return Completion{{}, Directive::NoFileComp};
                 std::vector<std::string> names;
                 // Commands() is safe here: the completer runs only after the static list is
                 // built, while a call during BuildCommands would recurse into its own
                 // initialisation.
                 for (const auto& cmd : Commands()) names.push_back(cmd.name);
                 return FromList(names, word);
               }});
  return c;
}

// One row of a flag table, also read by flag-name completion.
struct Flag {
  std::string shortName;  // without the dash, may be empty
  std::string longName;   // without the dashes
  std::string help;
  // FlagTable prints it after the long name; command flags instead have their value kind joined
  // into longName by LocalFlags.
  std::string value;      // the value's kind for a flag that takes one ("int")
};

// The flags every command takes.
std::vector<Flag> GlobalFlags() {
  // Shown in the root's flag list and under "Global Flags" in each command's usage; Run declares
  // all three on every subcommand too.
  return {{"", "no-log", kNoLogHelp}, {"", "retries", kRetriesHelp, "int"}, {"", "transfers", kTransfersHelp, "int"}};
}

// With no command: help, the global flags and version, in that order. With a command: force when
// it has one, help, and its own flags, sorted by long name.
std::vector<Flag> LocalFlags(const CommandInfo* cmd) {
  std::vector<Flag> flags;
  if (!cmd) {
    flags.push_back({"h", "help", std::string("help for ") + kProgram});
    for (auto& f : GlobalFlags()) flags.push_back(std::move(f));
    flags.push_back({"v", "version", std::string("version for ") + kProgram});
    return flags;
  }
  if (!cmd->forceHelp.empty()) flags.push_back({"f", "force", cmd->forceHelp});
  flags.push_back({"h", "help", "help for " + cmd->name});
  for (const auto& f : CommandFlags(cmd->name))
    flags.push_back({f.shortName, f.longName + (f.value.empty() ? "" : " " + f.value), f.help});
  std::stable_sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.longName < b.longName; });
  return flags;
}

// Pads each left column to the widest one plus three spaces: "      --no-log" is 14 characters and
// "  -h, --help" is 12, so help gets 5 spaces.
std::string FlagTable(const std::vector<Flag>& flags) {
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const auto& f : flags) {
    std::string l = f.shortName.empty() ? "      --" + f.longName : "  -" + f.shortName + ", --" + f.longName;
    if (!f.value.empty()) l += " " + f.value;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += left[i] + std::string(width - left[i].size() + 3, ' ') + flags[i].help + "\n";
  }
  return out;
}

// Pointers into the static command list stay valid for the whole run.
std::vector<const CommandInfo*> SortedCommands() {
  std::vector<const CommandInfo*> list;
  for (const auto& c : Commands()) list.push_back(&c);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return list;
}

// An unknown topic still returns 0, after the root usage.
int HelpCmd(const Args& args) {
  if (args.empty()) {
    console::Out() << HelpText(nullptr);
    return 0;
  }
  const CommandInfo* cmd = FindCommand(args[0]);
  if (!cmd) {
    console::Out() << "Unknown help topic \"" << args[0] << "\".\n" << UsageText(nullptr);
    return 0;
  }
  console::Out() << HelpText(cmd);
  return 0;
}

// An empty result means the arguments pass. The count is checked first, then sync's direction,
// then the valid-argument list, so ls with two arguments reports "accepts at most 1 arg(s),
// received 2".
std::string RuleError(const CommandInfo& cmd, const Args& args) {
  const int got = static_cast<int>(args.size());
  if (cmd.rule == ArgRule::Exactly && got != cmd.count) {
    return "accepts " + std::to_string(cmd.count) + " arg(s), received " + std::to_string(got);
  }
  if (cmd.rule == ArgRule::AtMost && got > cmd.count) {
    return "accepts at most " + std::to_string(cmd.count) + " arg(s), received " + std::to_string(got);
  }
  // sync's first word is its direction.
  if (cmd.name == "sync" && args[0] != "put" && args[0] != "get")
    return "invalid argument \"" + args[0] + "\" for \"" + kProgram + " sync\": put or get";
  // Every argument must be in the list; only commands that set validArgs are checked.
  if (!cmd.validArgs.empty()) {
    for (const auto& a : args) {
      if (std::find(cmd.validArgs.begin(), cmd.validArgs.end(), a) == cmd.validArgs.end()) {
        return "invalid argument \"" + a + "\" for \"" + kProgram + " " + cmd.name + "\"";
      }
    }
  }
  return {};
}

// "--foo=1" reports "unknown flag: --foo". "-x" reports "unknown shorthand flag: 'x' in -x".
std::string UnknownFlagError(const std::string& token) {
  if (token.starts_with("--")) return "unknown flag: " + token.substr(0, token.find('='));
  return std::string("unknown shorthand flag: '") + (token.size() > 1 ? token[1] : '-') + "' in " + token;
}

// A command-line error: the parser's report on standard error, then the bare
// text once more on standard output.
int CommandLineError(const std::string& message, const CommandInfo* cmd, bool hintOnly) {
  // With hintOnly, only a pointer to --help follows; otherwise the full usage for cmd, or the root
  // usage when cmd is null.
  std::cerr << "Error: " << message << "\n";
  if (hintOnly) {
    std::cerr << "Run '" << kProgram << " --help' for usage.\n";
  } else {
    std::cerr << UsageText(cmd);
  }
  std::cerr.flush();
  console::Out() << message << "\n" << std::flush;
  return 1;
}

// Logging is set up here from the parsed --no-log, so flags must be parsed before this runs and
// before any log line.
void PreRun(const std::string& command, const Args& args) {
  log::Init(GlobalOptions().noLog);
  log::Info("Command started",
            {{"command", command}, {"args", args}, {"version", std::string(build::kAppVersion)}});
  LogIgnoredDotEnvKeys();
}

const char* DirectiveCode(Directive d) {
  switch (d) {
    case Directive::Default: return ":0";
    case Directive::Error: return ":1";
    case Directive::NoSpace: return ":6";  // remote paths: no space, and never local file names
    case Directive::NoFileComp: return ":4";
  }
  return ":0";
}

// Retries of this run: --retries, else HALVORA_RETRIES, else the default.
// Empty text: set; otherwise the command-line error.
std::string ApplyRetries() {
  // A negative value means --retries was not given; the flag itself is limited to non-negative
  // numbers by its check in Run.
  int retries = GlobalOptions().retries;
  if (retries < 0) {
    retries = kDefaultRetries;
    if (auto env = platform::GetEnv("HALVORA_RETRIES"); env && !env->empty()) {
      int value = -1;
      const auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), value);
      // The whole variable must be the number: "5x" fails the end check, "101" fails the range,
      // and "-1" fails as below 0.
      if (ec != std::errc() || end != env->data() + env->size() || value < 0 || value > 100)
        return "invalid HALVORA_RETRIES \"" + *env + "\": a whole number from 0 to 100 is required";
      retries = value;
    }
  } else if (retries > 100) {
    // The check in Run already refused negatives, so only the upper bound is left.
    return "invalid argument \"" + std::to_string(retries) + "\" for \"--retries\": at most 100";
  }
  net::SetRetries(retries);
  return {};
}

// words are the command line after the completion word, the partial word last. Each candidate goes
// on its own line, then the directive line.
int RunCompletionRequest(const Args& words) {
  net::SetRetries(0);  // completion stays quiet and quick: nothing is tried twice
  // No parser runs on this path, so --no-log is found by a plain search of the words.
  GlobalOptions().noLog = std::find(words.begin(), words.end(), "--no-log") != words.end();
  PreRun(std::string(kProgram) + " " + kCompleteCmd, words);
  const Completion c = CompleteWords(words);
  std::ostream& out = console::Out();
  for (const auto& cand : c.candidates) out << cand << "\n";
  out << DirectiveCode(c.directive) << "\n" << std::flush;
  return 0;
}

}  // namespace

// Built on first use and kept for the process; every CommandInfo pointer handed out points into
// it.
const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> commands = BuildCommands();
  return commands;
}

// Exact, case-sensitive match; null when no command has the name.
const CommandInfo* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string UsageText(const CommandInfo* cmd) {
  std::string out = "Usage:\n";
  if (!cmd) {
    out += std::string("  ") + kProgram + " [flags]\n  " + kProgram + " [command]\n\nAvailable Commands:\n";
    std::size_t width = 0;
    // The name column is as wide as the longest name plus two: "ls" gets 10 spaces next to the
    // 10-letter "completion".
    for (auto* c : SortedCommands()) width = std::max(width, c->name.size());
    for (auto* c : SortedCommands()) {
      out += "  " + c->name + std::string(width - c->name.size() + 2, ' ') + c->shortDesc + "\n";
    }
    out += "\nFlags:\n" + FlagTable(LocalFlags(nullptr));
    out += std::string("\nUse \"") + kProgram + " [command] --help\" for more information about a command.\n";
    return out;
  }
  out += std::string("  ") + kProgram + " " + cmd->use + (cmd->flagsInUse ? " [flags]" : "") + "\n";
  std::vector<std::string> examples = cmd->examples;
  // Each command-specific flag adds its own example after the command's examples.
  for (const auto& f : CommandFlags(cmd->name)) examples.push_back(f.example);
  if (!examples.empty()) {
    out += "\nExamples:\n";
    for (const auto& e : examples) out += e + "\n";
  }
  out += "\nFlags:\n" + FlagTable(LocalFlags(cmd));
  out += "\nGlobal Flags:\n" + FlagTable(GlobalFlags());
  return out;
}

std::string HelpText(const CommandInfo* cmd) {
  return std::string(cmd ? cmd->shortDesc : kLongDescription) + "\n\n" + UsageText(cmd);
}

int Run(const std::vector<std::string>& args) {
  // Starts every call from default options, so nothing set by an earlier call carries over.
  GlobalOptions() = Options{};
  if (!args.empty() && args[0] == kCompleteCmd) {
    return RunCompletionRequest(Args(args.begin() + 1, args.end()));
  }

  CLI::App root(kRootShort, kProgram);
  // Remote paths start with a slash: the Windows build must not read "/Photos"
  // as an option. Subcommands take this over from the root when added.
  root.allow_windows_style_options(false);
  // With no arguments, CLI11's built-in help flag is removed, so -h/--help below and our texts
  // take over.
  root.set_help_flag();
  // Unknown words are kept rather than thrown, so the checks after parsing can report them in the
  // program's own wording.
  root.allow_extras();
  // One subcommand per line: later words that happen to name a command stay
  // arguments ("help ls").
  root.require_subcommand(0, 1);
  bool rootHelp = false;
  bool version = false;
  root.add_flag("-h,--help", rootHelp);
  root.add_flag("-v,--version", version);
  root.add_flag("--no-log", GlobalOptions().noLog);
  root.add_option("--retries", GlobalOptions().retries)->check(CLI::NonNegativeNumber);
  // Kept as text, so a bad value reaches the program's own message below instead of a parser
  // error.
  std::vector<std::string> transfers;  // every --transfers given, checked after parsing
  root.add_option("--transfers", transfers)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  struct Parsed {
    CLI::App* app;
    bool help = false;
    Args args;
  };
  std::vector<Parsed> subs;
  subs.reserve(Commands().size());
  for (const auto& cmd : Commands()) {
    Parsed& p = subs.emplace_back();
    p.app = root.add_subcommand(cmd.name, cmd.shortDesc);
    p.app->set_help_flag();
    p.app->allow_extras();
    // Every subcommand declares --no-log itself rather than letting unknown
    // words fall through to the root: a subcommand name given as an argument
    // ("help ls") must stay an argument.
    p.app->add_flag("-h,--help", p.help);
    p.app->add_flag("--no-log", GlobalOptions().noLog);
    p.app->add_option("--retries", GlobalOptions().retries)->check(CLI::NonNegativeNumber);
    p.app->add_option("--transfers", transfers)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (!cmd.forceHelp.empty()) p.app->add_flag("-f,--force", GlobalOptions().force, cmd.forceHelp);
    AddCommandFlags(*p.app, cmd.name);
    // Takes any number of positional words; RuleError judges the count later.
    p.app->add_option("args", p.args)->expected(0, CLI::detail::expected_max_vector_size);
  }

  // Words after "--" are arguments whatever they look like; they bypass the parser.
  const auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  // Empty when there is no "--"; otherwise every word after it.
  const Args afterDashes(dashes == args.end() ? dashes : dashes + 1, args.end());
  try {
    // CLI11's vector form of parse takes the words in reverse order; only the words before "--"
    // are passed.
    std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());
    root.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Errors the parser raises itself, such as a --retries value that is not a non-negative
    // number.
    return CommandLineError(e.what(), nullptr, true);
  }

  const CommandInfo* cmd = nullptr;
  Parsed* parsed = nullptr;
  // At most one subcommand can be parsed, given require_subcommand(0, 1) above.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i].app->parsed()) {
      cmd = &Commands()[i];
      parsed = &subs[i];
    }
  }
  // Runs only when a subcommand was parsed, and before the checks below.
  if (parsed) TakeCommandFlags(*parsed->app);

  // Flags first: anything the parser did not recognise.
  std::vector<std::string> extras = root.remaining(true);
  // With no command, the first word after "--" counts as an unknown command: "hvcli -- ls" reports
  // unknown command "ls".
  if (!cmd && !afterDashes.empty()) extras.push_back(afterDashes.front());
  if (!extras.empty()) {
    const std::string& token = extras.front();
    // A lone "-" is not a flag, so it is reported as an unknown command.
    if (token.size() > 1 && token[0] == '-') return CommandLineError(UnknownFlagError(token), cmd, false);
    return CommandLineError("unknown command \"" + token + "\" for \"" + kProgram + "\"", nullptr, true);
  }
  if (version && cmd) {
    // The version flag belongs to the root alone.
    auto it = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a == "-v" || a == "--version"; });
    // Names the spelling the user typed, such as "-v" in "hvcli -v ls".
    return CommandLineError(UnknownFlagError(it != args.end() ? *it : "--version"), cmd, false);
  }
  // Help wins over version: "hvcli -h -v" prints help and returns 0.
  if (rootHelp || (parsed && parsed->help)) {
    console::Out() << HelpText(cmd) << std::flush;
    return 0;
  }
  if (version) {
    console::Out() << kProgram << " version " << build::kAppVersion << "\n" << std::flush;
    return 0;
  }
  // A --transfers value on the command line overrides HALVORA_TRANSFERS; the variable is read only
  // when no flag was given.
  if (!transfers.empty()) {
    // The last one given counts, as with any flag given twice.
    const auto n = ops::ParseTransfers(transfers.back());
    if (!n)
      return CommandLineError("invalid argument \"" + transfers.back() +
                                  "\" for \"--transfers\" flag: not a whole number from 1 to 16",
                              cmd, false);
    GlobalOptions().transfers = *n;
  } else if (auto env = platform::GetEnv("HALVORA_TRANSFERS"); env && !env->empty()) {
    const auto n = ops::ParseTransfers(*env);
    if (!n)
      return CommandLineError("invalid HALVORA_TRANSFERS \"" + *env + "\": not a whole number from 1 to 16", cmd,
                              false);
    GlobalOptions().transfers = *n;
  }
  // With no command, the root help is printed and the run counts as a success; it is logged like
  // any command.
  if (!cmd) {
    PreRun(kProgram, {});
    console::Out() << HelpText(nullptr) << std::flush;
    return 0;
  }
  // Words after "--" come after those the parser collected, so the rule check sees all of them.
  parsed->args.insert(parsed->args.end(), afterDashes.begin(), afterDashes.end());
  if (std::string err = RuleError(*cmd, parsed->args); !err.empty()) {
    return CommandLineError(err, cmd, false);
  }
  // Retries are set only after the argument rules pass, so a wrong argument count is reported
  // before a bad HALVORA_RETRIES.
  if (std::string err = ApplyRetries(); !err.empty()) return CommandLineError(err, cmd, false);
  PreRun(std::string(kProgram) + " " + cmd->name, parsed->args);
  int status = 0;
  try {
    status = cmd->run(parsed->args);
  } catch (const std::exception& e) {
    // Nothing a handler meets may end the process with an abort: report it as
    // any other failure.
    util::HandleError("Unexpected error.", cmd->name + " failed", Error(e.what()));
    status = 1;
  } catch (...) {
    util::HandleError("Unexpected error.", cmd->name + " failed", Error("unknown exception"));
    status = 1;
  }
  // Flushed before returning, whatever the handler's status.
  console::Out().flush();
  return status;
}

Completion CompleteWords(const std::vector<std::string>& words) {
  // No words at all is completed as one empty word, which lists every command.
  if (words.empty()) return CompleteWords({""});
  const std::string& word = words.back();
  const CommandInfo* cmd = nullptr;
  Args given;
  bool afterDashes = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (!afterDashes && w == "--") {
      afterDashes = true;
      continue;
    }
    // Flags that take a value skip it too: in "--retries 3 ls", the 3 is neither a command nor an
    // argument.
    if (!afterDashes && (TakesValue(w) || w == "--transfers" || w == "--retries")) {
      ++i;  // its value is no argument
      continue;
    }
    if (!afterDashes && w.size() > 1 && w[0] == '-') continue;
    if (!cmd) {
      cmd = FindCommand(w);
      // A first non-flag word that names no command ends completion with the error directive.
      if (!cmd) return {{}, Directive::Error};
    } else {
      given.push_back(w);
    }
  }
  if (!afterDashes && word.starts_with("-")) {
    std::vector<std::string> names;
    auto flags = LocalFlags(cmd);
    // The root's own list already holds the global flags, so they are added only for a command.
    if (cmd)
      for (auto& f : GlobalFlags()) flags.push_back(std::move(f));
    for (const auto& f : flags) {
      names.push_back("--" + f.longName.substr(0, f.longName.find(' ')));
      if (!f.shortName.empty()) names.push_back("-" + f.shortName);
    }
    return FromList(names, word);
  }
  if (!cmd) {
    Completion c;
    c.directive = Directive::NoFileComp;
    for (auto* sub : SortedCommands()) {
      // Each candidate carries its short description after a tab.
      if (sub->name.starts_with(word)) c.candidates.push_back(sub->name + "\t" + sub->shortDesc);
    }
    return c;
  }
  // A command with no completer leaves completion to the shell's file names.
  if (!cmd->complete) return {{}, Directive::Default};
  return cmd->complete(given, word);
}

}  // namespace hv::cli
