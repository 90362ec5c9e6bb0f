#pragma once
// A small reader of KEY=VALUE environment files.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::cli {

// Lines KEY=VALUE; blank lines and lines starting with '#' are skipped, an
// "export " prefix is allowed. A value in single quotes is taken literally; in
// double quotes \n, \t, \" and \\ are unescaped; an unquoted value is trimmed
// and loses a " #" comment. Malformed lines are skipped.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text);

// The keys a .env may set: HALVORA_*, LOCALAPPDATA and USERPROFILE.
bool DotEnvMaySet(std::string_view key);

// Loads the file into the environment, never replacing a variable that is
// already set, and only the keys DotEnvMaySet allows; the others are kept
// for LogIgnoredDotEnvKeys. A missing or unreadable file is ignored silently.
void LoadDotEnv(const std::filesystem::path& file);

// A Warn record naming each key LoadDotEnv ignored (once the log is open).
void LogIgnoredDotEnvKeys();

}  // namespace hv::cli
