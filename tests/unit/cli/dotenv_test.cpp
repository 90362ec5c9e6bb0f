#include <gtest/gtest.h>

#include <fstream>

#include "cli/dotenv.h"
#include "platform/platform.h"

using hv::cli::ParseDotEnv;

TEST(DotEnv, ParsesTheUsualForms) {
  const auto vars = ParseDotEnv(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value  \r\n"
      "export EXPORTED=1\n"
      "SINGLE='keep $HOME \\n as is'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
      "TRAIL=abc # a comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "URL=http://127.0.0.1:8080/x?a=b\n"
      "no equals sign here\n"
      "BAD KEY=x\n"
      "LAST=no newline");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PLAIN", "value"},   {"SPACED", "padded value"},
      {"EXPORTED", "1"},    {"SINGLE", "keep $HOME \\n as is"},
      {"DOUBLE", "line\nnext \"q\""}, {"TRAIL", "abc"},
      {"HASH", "a#b"},      {"EMPTY", ""},
      {"URL", "http://127.0.0.1:8080/x?a=b"}, {"LAST", "no newline"},
  };
  EXPECT_EQ(vars, want);
}

TEST(DotEnv, NeverOverridesTheEnvironment) {
  auto dir = hv::platform::MakeTempDir("hv-dotenv-*");
  ASSERT_TRUE(dir);
  const auto file = *dir / ".env";
  std::ofstream(file) << "HV_DOTENV_SET=from-file\nHV_DOTENV_EMPTY=from-file\nHV_DOTENV_NEW=from-file\n";
  hv::platform::SetEnv("HV_DOTENV_SET", "from-env", true);
  hv::platform::SetEnv("HV_DOTENV_EMPTY", "", true);  // set, though empty
  hv::cli::LoadDotEnv(file);
  hv::cli::LoadDotEnv(*dir / "missing.env");  // silently ignored
  EXPECT_EQ(hv::platform::GetEnv("HV_DOTENV_SET"), "from-env");
  EXPECT_EQ(hv::platform::GetEnv("HV_DOTENV_EMPTY"), "");
  EXPECT_EQ(hv::platform::GetEnv("HV_DOTENV_NEW"), "from-file");
  std::filesystem::remove_all(*dir);
}

TEST(DotEnv, FoldersAndGarbageAddNothingAndNeverThrow) {
  auto dir = hv::platform::MakeTempDir("hv-dotenv-*");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir / ".env" / "inside");
  EXPECT_NO_THROW(hv::cli::LoadDotEnv(*dir / ".env"));
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  EXPECT_NO_THROW((void)ParseDotEnv(garbage + "\nHV_DOTENV_AFTER_GARBAGE=yes\n\"=\n=\n'"));
  EXPECT_EQ(ParseDotEnv(garbage + "\nHV_DOTENV_AFTER_GARBAGE=yes\n").back(),
            (std::pair<std::string, std::string>{"HV_DOTENV_AFTER_GARBAGE", "yes"}));
  std::filesystem::remove_all(*dir);
}
