// Termination requests reach the program's handler on an ordinary thread; a
// program that does not finish in time is ended anyway. Each case runs in a
// child process, since it ends that process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/terminal.h"

using namespace hv::platform;
using namespace std::chrono_literals;

namespace {

// ThreadSanitizer cannot follow threads started after a fork of a process that
// already had some.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedThreadsWork = false;
#else
constexpr bool kForkedThreadsWork = true;
#endif

// Runs body in a child; returns its wait status and how long it took.
std::pair<int, std::chrono::milliseconds> InChild(void (*body)()) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

std::atomic<bool> g_asked{false};

TEST(ShutdownHandler, ProgramFinishesThenEndsByTheSignal) {
  if (!kForkedThreadsWork) GTEST_SKIP() << "threads after fork";
  auto [status, took] = InChild([] {
    InstallShutdownHandler([] { g_asked = true; }, 5000ms);
    ::kill(::getpid(), SIGHUP);
    for (int i = 0; i < 200 && !g_asked; ++i) std::this_thread::sleep_for(10ms);
    if (!g_asked || !ShutdownRequested()) ::_exit(3);
    ::kill(::getpid(), SIGTERM);  // a second request changes nothing
    std::this_thread::sleep_for(50ms);
    FinishShutdown();
    ::_exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_LT(took, 3000ms);
}

TEST(ShutdownHandler, ProgramThatDoesNotFinishIsEndedAfterTheGrace) {
  if (!kForkedThreadsWork) GTEST_SKIP() << "threads after fork";
  auto [status, took] = InChild([] {
    InstallShutdownHandler([] {}, 300ms);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(10s);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5000ms);
}

TEST(ShutdownHandler, RemovedHandlerLeavesNoRequestBehind) {
  InstallShutdownHandler([] {}, 100ms);
  RemoveShutdownHandler();
  EXPECT_FALSE(ShutdownRequested());
  FinishShutdown();  // returns: nothing was asked
}

}  // namespace
