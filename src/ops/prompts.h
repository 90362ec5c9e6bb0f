#pragma once
// Console questions: the plain yes/no question and the overwrite question,
// whose answers can settle every later clash of the same command.
#include <optional>
#include <string>
#include <string_view>

namespace hv::ops {

// The decisions the overwrite question remembers for the rest of a command.
// put, get and cp clear both at their start; overwrite-all is tested first.
extern bool OverwriteAllConflicts;
extern bool SkipAllConflicts;
void ClearConflictDecisions();

// One answer: a single word, trimmed and lower-cased. nullopt for an empty
// line, the end of input or more than one word.
std::optional<std::string> NormalizeAnswer(std::string_view line);
std::optional<std::string> ReadAnswer();

// "<question> [y/N]: "; true only for y or yes.
bool AskForConfirmation(std::string_view question);

enum class OverwriteChoice { Overwrite, OverwriteAll, SkipAll, Quit, Skip };
// What an answer to the overwrite question means (an unread answer is "").
OverwriteChoice DecideOverwrite(std::string_view answer);

// True: overwrite the existing item; false: skip it. The quit answer ends the
// process here with status 0 and never returns.
bool askForOverwrite(std::string_view name, bool force);

// The same question for a walk that must finish what it already started
// before the process ends: the quit answer prints and logs as above but
// returns Quit instead of ending the process.
enum class Overwrite { Yes, No, Quit };
Overwrite AskOverwrite(std::string_view name, bool force);
// Whether AskOverwrite would print a question (false: force or an earlier
// answer for all settles it).
bool WouldAsk(bool force);

}  // namespace hv::ops
