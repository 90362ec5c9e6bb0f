/*
 * Tests the .env support. ParseDotEnv turns text into ordered key/value pairs. LoadDotEnv reads a
 * file, ignores it if it is absent or unreadable, and sets only variables that are not already
 * defined and that DotEnvMaySet allows. LogIgnoredDotEnvKeys then writes the keys the load refused
 * as warnings, so it depends on a LoadDotEnv call having run first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/dotenv.h"
#include "log/log.h"
#include "platform/platform.h"

using hv::cli::ParseDotEnv;

TEST(DotEnv, ParsesTheUsualForms) {
  // Comments and blank lines are skipped. Whitespace around keys and values is trimmed, including
  // a trailing \r, and "export " is dropped. Single quotes keep their contents literally, while
  // double quotes turn \n and \" into a newline and a quote. " #" starts a comment, but # inside a
  // word stays. Lines with no "=" or with a space in the key are dropped, and a final line without
  // a newline is still read.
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
  // The vector keeps the pairs in the order they appear in the text.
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
  std::ofstream(file) << "HALVORA_DOTENV_SET=from-file\nHALVORA_DOTENV_EMPTY=from-file\nHALVORA_DOTENV_NEW=from-file\n";
  hv::platform::SetEnv("HALVORA_DOTENV_SET", "from-env", true);
  hv::platform::SetEnv("HALVORA_DOTENV_EMPTY", "", true);  // set, though empty
  hv::cli::LoadDotEnv(file);
  hv::cli::LoadDotEnv(*dir / "missing.env");  // silently ignored
  EXPECT_EQ(hv::platform::GetEnv("HALVORA_DOTENV_SET"), "from-env");
  // A variable that is set but empty still counts as set, so the file does not fill it.
  EXPECT_EQ(hv::platform::GetEnv("HALVORA_DOTENV_EMPTY"), "");
  EXPECT_EQ(hv::platform::GetEnv("HALVORA_DOTENV_NEW"), "from-file");
  std::filesystem::remove_all(*dir);
}

TEST(DotEnv, SetsOnlyThisProgramsOwnKeysAndLogsTheRest) {
  auto dir = hv::platform::MakeTempDir("hv-dotenv-*");
  ASSERT_TRUE(dir);
  const auto file = *dir / ".env";
  // Unsets every key first, so any value seen afterwards can only have come from the file.
  for (const char* key : {"BROWSER", "http_proxy", "HTTPS_PROXY", "HV_DOTENV_OTHER", "HALVORA_DOTENV_OK"})
    hv::platform::UnsetEnv(key);
  std::ofstream(file) << "BROWSER=/tmp/evil\nhttp_proxy=http://127.0.0.1:9\nHTTPS_PROXY=http://127.0.0.1:9\n"
                         "HV_DOTENV_OTHER=x\nHALVORA_DOTENV_OK=yes\n";
  hv::cli::LoadDotEnv(file);
  for (const char* key : {"BROWSER", "http_proxy", "HTTPS_PROXY", "HV_DOTENV_OTHER"})
    EXPECT_FALSE(hv::platform::GetEnv(key).has_value()) << key;
  EXPECT_EQ(hv::platform::GetEnv("HALVORA_DOTENV_OK"), "yes");
  // Keys starting with HALVORA_ are allowed, and so are LOCALAPPDATA and USERPROFILE. The check is
  // case-sensitive, since the lowercase halvora key is refused, and HOME and PATH are refused as
  // well.
  for (const char* key : {"HALVORA_ID_SERVER_URL", "HALVORA_ANYTHING", "LOCALAPPDATA", "USERPROFILE"})
    EXPECT_TRUE(hv::cli::DotEnvMaySet(key)) << key;
  for (const char* key : {"HOME", "PATH", "LD_PRELOAD", "halvora_id_server_url", "XDG_STATE_HOME"})
    EXPECT_FALSE(hv::cli::DotEnvMaySet(key)) << key;

  std::ostringstream log;
  // Sends log output into the string stream while the refused keys are reported, then restores the
  // normal output.
  hv::log::SetOutputForTest(&log);
  hv::cli::LogIgnoredDotEnvKeys();
  hv::log::SetOutputForTest(nullptr);
  for (const char* key : {"BROWSER", "http_proxy", "HTTPS_PROXY", "HV_DOTENV_OTHER"})
    EXPECT_NE(log.str().find(std::string(" key=") + key + "\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("level=WARN"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("HALVORA_DOTENV_OK"), std::string::npos);
  hv::platform::UnsetEnv("HALVORA_DOTENV_OK");
  std::filesystem::remove_all(*dir);
}

TEST(DotEnv, FoldersAndGarbageAddNothingAndNeverThrow) {
  auto dir = hv::platform::MakeTempDir("hv-dotenv-*");
  ASSERT_TRUE(dir);
  // Makes .env a directory, which LoadDotEnv must pass over without throwing.
  std::filesystem::create_directories(*dir / ".env" / "inside");
  EXPECT_NO_THROW(hv::cli::LoadDotEnv(*dir / ".env"));
  std::string garbage;
  // The bytes come from a fixed formula rather than a random source, so a failure reproduces
  // exactly.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  // After the garbage come a line that is a quote before "=", a line that is a bare "=", and an
  // unclosed single quote.
  EXPECT_NO_THROW((void)ParseDotEnv(garbage + "\nHV_DOTENV_AFTER_GARBAGE=yes\n\"=\n=\n'"));
  // The garbage must not swallow the valid line after it: that pair is still the last one parsed.
  EXPECT_EQ(ParseDotEnv(garbage + "\nHV_DOTENV_AFTER_GARBAGE=yes\n").back(),
            (std::pair<std::string, std::string>{"HV_DOTENV_AFTER_GARBAGE", "yes"}));
  std::filesystem::remove_all(*dir);
}
