/*
 * Windows checks: HideFile adds the hidden attribute while keeping read-only and fails for a
 * missing file, and OpenWithDefaultApp reports an error for a nonexistent path whose name has
 * shell characters.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace hv::platform;

TEST(HideFile, SetsTheHiddenAttributeAndKeepsOthers) {
  auto dir = MakeTempDir("hv-hide-*");
  ASSERT_TRUE(dir);
  const fs::path file = *dir / L"session.dat";
  std::ofstream(file) << "x";
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(HideFile(file));
  const DWORD attrs = GetFileAttributesW(file.c_str());
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY);
  // Clearing read-only lets remove_all delete the file at the end.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(HideFile(*dir / L"missing"));
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

TEST(ShellOpen, MissingFileIsAnError) {
  auto dir = MakeTempDir("hv-open-*");
  ASSERT_TRUE(dir);
  auto status = OpenWithDefaultApp(*dir / L"no such file & calc.txt");
  EXPECT_FALSE(status);
  std::error_code ec;
  fs::remove_all(*dir, ec);
}
