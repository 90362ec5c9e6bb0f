// The exclusive lock file: a second holder waits for the first, and the lock
// file is never reached through a link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

TEST(LockFile, ASecondHolderWaitsForTheFirst) {
  const auto dir = std::filesystem::temp_directory_path() / ("hv_lock_" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "session.lock";
  std::atomic<int> step{0};
  std::atomic<int> secondGotItAt{-1};
  {
    auto first = LockFileExclusive(path);
    ASSERT_TRUE(first) << first.error().message();
    std::thread other([&] {
      auto second = LockFileExclusive(path);  // a separate open: waits like another process would
      secondGotItAt = step.load();
      EXPECT_TRUE(second);
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(secondGotItAt.load(), -1) << "the lock was taken twice";
    step = 1;
    first = LockedFile{};  // let go
    other.join();
  }
  EXPECT_EQ(secondGotItAt.load(), 1);
  // Taken again after both let go.
  EXPECT_TRUE(LockFileExclusive(path));
  std::filesystem::remove_all(dir);
}

TEST(LockFile, NeverFollowsALink) {
  if (IsWindows()) GTEST_SKIP() << "links need a privilege there";
  const auto dir = std::filesystem::temp_directory_path() / ("hv_lock_link_" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "session.lock");
  EXPECT_FALSE(LockFileExclusive(dir / "session.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hv::platform
