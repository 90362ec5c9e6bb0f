/*
 * Tests the interactive prompts by feeding scripted input through console::Capture and comparing
 * what gets printed. NormalizeAnswer turns a typed line into one lower-case word or nothing, and
 * the prompts read answers through that rule. askForOverwrite also keeps the process-wide flags
 * OverwriteAllConflicts and SkipAllConflicts, so tests clear them before each case and again at
 * the end. A quit answer ends the process, which only a death test can observe.
 */
#include "ops/prompts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/console.h"

namespace hv::ops {
namespace {

// Whitespace including tabs and carriage returns is trimmed from both ends. Two words give nothing
// rather than the first word.
TEST(Answer, OneWordTrimmedAndLowerCasedElseNothing) {
  const struct {
    const char* line;
    std::optional<std::string> word;
  } cases[] = {
      {"y", "y"},         {"  YES \r", "yes"}, {"\tAll\t", "all"}, {"", std::nullopt},
      {"   ", std::nullopt}, {"y y", std::nullopt}, {"yes please", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAnswer(c.line), c.word) << '"' << c.line << '"';
}

// Runs the question with scripted input and returns what it printed.
struct Asked {
  bool result;
  std::string out;
};
Asked Ask(const std::string& input, bool force = false, const std::string& name = "a.txt") {
  std::istringstream in(input);
  std::ostringstream out;
  console::Capture cap(&out, nullptr, &in);
  // The captured text is read before cap goes out of scope at the function's end.
  const bool r = askForOverwrite(name, force);
  return {r, out.str()};
}

const std::string kQuestion =
    "⚠️  'a.txt' already exists.\n"
    "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: ";

TEST(AskForOverwrite, AnswersDecideAndAllOrSkipAllAreRemembered) {
  const struct {
    const char* input;
    bool result;
    const char* extra;  // printed after the question
    bool all, skipAll;
  } cases[] = {
      {"y\n", true, "", false, false},
      {"YES\n", true, "", false, false},
      {"n\n", false, "", false, false},
      {"\n", false, "", false, false},
      {"", false, "", false, false},  // end of input
      {"maybe\n", false, "", false, false},
      {"y n\n", false, "", false, false},
      {"a\n", true, "   Context: Overwriting ALL future conflicts.\n", true, false},
      {"all\n", true, "   Context: Overwriting ALL future conflicts.\n", true, false},
      {"s\n", false, "   Context: Skipping ALL future conflicts.\n", false, true},
      {"none\n", false, "   Context: Skipping ALL future conflicts.\n", false, true},
      {"skip\n", false, "   Context: Skipping ALL future conflicts.\n", false, true},
  };
  for (const auto& c : cases) {
    // Reset before each case, because an all or skip answer sets a flag that would make later
    // cases ask nothing.
    ClearConflictDecisions();
    const auto asked = Ask(c.input);
    EXPECT_EQ(asked.result, c.result) << c.input;
    // Every answer prints the question once; only the all and skip answers add a context line
    // after it.
    EXPECT_EQ(asked.out, kQuestion + c.extra) << c.input;
    EXPECT_EQ(OverwriteAllConflicts, c.all) << c.input;
    EXPECT_EQ(SkipAllConflicts, c.skipAll) << c.input;
  }
  ClearConflictDecisions();
}

TEST(AskForOverwrite, ForceAndRememberedDecisionsAskNothing) {
  ClearConflictDecisions();
  // Force returns true without printing the question, even though "n" is waiting as input.
  EXPECT_EQ(Ask("n\n", true).out, "");
  EXPECT_TRUE(Ask("n\n", true).result);

  SkipAllConflicts = true;
  EXPECT_FALSE(Ask("y\n").result);
  EXPECT_EQ(Ask("y\n").out, "");
  // Force is checked before the remembered skip-all flag.
  EXPECT_TRUE(Ask("", true).result) << "force wins over skip-all";

  // With both flags set, overwrite-all wins and the "n" answer is never read.
  OverwriteAllConflicts = true;  // tested before skip-all
  EXPECT_TRUE(Ask("n\n").result);
  EXPECT_EQ(Ask("n\n").out, "");
  ClearConflictDecisions();
}

TEST(AskForOverwriteDeathTest, QuitEndsTheProcessWithStatusZero) {
  for (const char* answer : {"q\n", "quit\n", "Cancel\n"}) {
    // EXPECT_EXIT runs the block in a child process. Reaching std::exit(7) would give status 7, so
    // status 0 shows that askForOverwrite ended the process itself.
    EXPECT_EXIT(
        {
          std::istringstream in(answer);
          console::Capture cap(nullptr, nullptr, &in);
          askForOverwrite("a.txt", false);
          std::exit(7);  // not reached
        },
        ::testing::ExitedWithCode(0), "")
        << answer;
  }
}

// Only "y" or "yes", trimmed and in any case, confirm. The prompt gets " [y/N]: " appended, and
// empty input or end of input counts as no.
TEST(AskForConfirmation, OnlyYesCounts) {
  const struct {
    const char* input;
    bool yes;
  } cases[] = {{"y\n", true}, {" Yes \n", true}, {"n\n", false}, {"\n", false},
               {"", false},   {"yes sir\n", false}, {"ok\n", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    console::Capture cap(&out, nullptr, &in);
    EXPECT_EQ(AskForConfirmation("Are you sure you want to delete '/x'?"), c.yes) << c.input;
    EXPECT_EQ(out.str(), "Are you sure you want to delete '/x'? [y/N]: ");
  }
}

}  // namespace
}  // namespace hv::ops
