/*
 * Reads a KEY=VALUE environment file into the process environment under a narrow allowlist.
 * ParseDotEnv splits the text into trimmed lines, drops comments and malformed lines and unquotes
 * each value. LoadDotEnv then sets only allowed keys, without replacing existing variables, and
 * keeps the other key names in a process-wide list. LogIgnoredDotEnvKeys must run later, once
 * logging works, to warn about each of those keys and empty the list.
 */
#include "cli/dotenv.h"

#include "log/log.h"
#include "platform/platform.h"
#include "util/files.h"

namespace hv::cli {
namespace {

constexpr std::uintmax_t kDotEnvLimit = 1024 * 1024;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Unquote(std::string_view v) {
  // In single quotes the text up to the next quote is taken literally, so a backslash stays and
  // anything after the closing quote is dropped. An unmatched single quote falls through to the
  // unquoted rule.
  if (v.size() >= 2 && v.front() == '\'') {
    const auto end = v.find('\'', 1);
    if (end != std::string_view::npos) return std::string(v.substr(1, end - 1));
  }
  if (v.size() >= 2 && v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') return out;
      // Escapes: n, t and r become control characters and any other character stands for itself. A
      // lone backslash at the very end is kept as text.
      if (c == '\\' && i + 1 < v.size()) {
        const char n = v[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          default: out += n; break;
        }
        continue;
      }
      out += c;
    }
    // No closing quote: take the text as it stands.
    return std::string(v);
  }
  // A comment needs a space before '#', so "a#b" keeps its hash while "a # b" gives "a".
  if (auto hash = v.find(" #"); hash != std::string_view::npos) v = Trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The <= lets a last line without a newline be read. For "A=1\n" a second pass reads the empty
  // tail, skips it, and pos then exceeds the size.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (!ValidKey(key)) continue;
    out.emplace_back(std::string(key), Unquote(Trim(line.substr(eq + 1))));
  }
  return out;
}

bool DotEnvMaySet(std::string_view key) {
  return key.starts_with("HALVORA_") || key == "LOCALAPPDATA" || key == "USERPROFILE";
}

namespace {
std::vector<std::string>& Ignored() {
  static std::vector<std::string> keys;
  return keys;
}
}  // namespace

void LoadDotEnv(const std::filesystem::path& file) {
  // The file is optional: a missing, unreadable or odd one (a folder, say) adds nothing.
  auto text = util::ReadWholeFile(file, kDotEnvLimit);
  if (!text) return;
  for (const auto& [key, value] : ParseDotEnv(*text)) {
    // A .env comes with whatever folder the user stands in (a cloned
    // repository, a download): it must not pick the browser, a proxy or
    // anything else outside this program's own settings.
    if (!DotEnvMaySet(key)) {
      Ignored().push_back(key);
      continue;
    }
    platform::SetEnv(key, value, false);
  }
}

void LogIgnoredDotEnvKeys() {
  for (const auto& key : Ignored()) log::Warn("Ignored a .env key this program does not use", {{"key", key}});
  Ignored().clear();
}

}  // namespace hv::cli
