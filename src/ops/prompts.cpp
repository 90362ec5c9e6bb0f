/*
 * Reads and interprets console answers: NormalizeAnswer reduces a line to one lower-cased word,
 * ReadAnswer applies it to the next console line, and DecideOverwrite maps that word to a choice.
 * AskOverwrite stores overwrite-all and skip-all answers in two process-wide flags that later
 * calls check before printing anything, so one answer settles every later clash until
 * ClearConflictDecisions resets them. askForOverwrite wraps AskOverwrite and ends the process on
 * quit.
 */
#include "ops/prompts.h"

#include <cstdlib>
#include <ostream>

#include "log/log.h"
#include "util/console.h"

namespace hv::ops {

bool OverwriteAllConflicts = false;
bool SkipAllConflicts = false;

void ClearConflictDecisions() {
  OverwriteAllConflicts = false;
  SkipAllConflicts = false;
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<std::string> NormalizeAnswer(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && IsBlank(line[b])) ++b;
  while (e > b && IsBlank(line[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::string word(line.substr(b, e - b));
  for (char c : word) {
    // Any blank still inside after trimming means two words: " Yes please " is rejected, not read
    // as yes.
    if (IsBlank(c)) return std::nullopt;  // more than one word
  }
  for (char& c : word) {
    // Lower-cases ASCII only; other bytes, such as those of a UTF-8 word, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

std::optional<std::string> ReadAnswer() {
  auto line = console::ReadLine();
  if (!line) return std::nullopt;
  return NormalizeAnswer(*line);
}

bool AskForConfirmation(std::string_view question) {
  console::Out() << question << " [y/N]: " << std::flush;
  auto answer = ReadAnswer();
  // An empty line, the end of input or any other word counts as no, which matches the capital N
  // default.
  return answer && (*answer == "y" || *answer == "yes");
}

OverwriteChoice DecideOverwrite(std::string_view a) {
  if (a == "y" || a == "yes") return OverwriteChoice::Overwrite;
  if (a == "a" || a == "all") return OverwriteChoice::OverwriteAll;
  if (a == "s" || a == "skip" || a == "none") return OverwriteChoice::SkipAll;
  if (a == "q" || a == "quit" || a == "cancel") return OverwriteChoice::Quit;
  // Every other word, including "n", "no" and the "" of an unread answer, skips only this item and
  // remembers nothing.
  return OverwriteChoice::Skip;
}

bool WouldAsk(bool force) { return !force && !OverwriteAllConflicts && !SkipAllConflicts; }

bool askForOverwrite(std::string_view name, bool force) {
  const Overwrite answer = AskOverwrite(name, force);
  // Asked before the item's transfer starts, so nothing is left half done.
  if (answer == Overwrite::Quit) std::exit(0);
  return answer == Overwrite::Yes;
}

Overwrite AskOverwrite(std::string_view name, bool force) {
  // Force and overwrite-all are tested before skip-all, so if both flags were set, overwriting
  // wins.
  if (force || OverwriteAllConflicts) return Overwrite::Yes;
  if (SkipAllConflicts) return Overwrite::No;
  auto& out = console::Out();
  out << "\u26a0\ufe0f  '" << console::Printable(name) << "' already exists.\n"
      << "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: " << std::flush;
  // End of input becomes "", which DecideOverwrite reads as skip.
  const std::string answer = ReadAnswer().value_or("");
  switch (DecideOverwrite(answer)) {
    case OverwriteChoice::Overwrite:
      return Overwrite::Yes;
    case OverwriteChoice::OverwriteAll:
      out << "   Context: Overwriting ALL future conflicts.\n" << std::flush;
      OverwriteAllConflicts = true;
      return Overwrite::Yes;
    case OverwriteChoice::SkipAll:
      out << "   Context: Skipping ALL future conflicts.\n" << std::flush;
      SkipAllConflicts = true;
      return Overwrite::No;
    case OverwriteChoice::Quit:
      out << "\u274c Operation cancelled by user.\n" << std::flush;
      log::Info("Operation cancelled by user input");
      return Overwrite::Quit;
    case OverwriteChoice::Skip:
      break;
  }
  return Overwrite::No;
}

}  // namespace hv::ops
