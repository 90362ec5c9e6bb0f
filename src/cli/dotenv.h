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

// Loads the file into the environment, never replacing a variable that is
// already set. A missing or unreadable file is ignored silently.
void LoadDotEnv(const std::filesystem::path& file);

}  // namespace hv::cli
