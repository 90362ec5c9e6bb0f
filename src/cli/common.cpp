/*
 * Holds the helpers shared by the command handlers: the process-wide options, the lexical split of
 * a remote path into its directory and last element, and the closing step of a walk in which some
 * items failed.
 */
#include "api/paths.h"
#include "cli/commands.h"

#include <ostream>

#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {
Options& GlobalOptions() {
  static Options options;
  return options;
}

// Examples: "a/b/c" gives CleanPath("a/b"), "/top" has its slash at 0 and gives "/", and "name"
// with no slash gives ".".
std::string DirPart(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return api::CleanPath(path.substr(0, slash));
}

std::string LastElement(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are skipped before the last slash is looked for, so "a/b/" gives "b" and
  // "///" gives "/".
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const std::string trimmed = path.substr(0, end + 1);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool FinishedWithFailures(int failedItems, std::string_view logMessage, log::Attrs attrs) {
  if (failedItems <= 0) return false;
  console::Out() << "\u26a0\ufe0f  Finished with " << failedItems << " failed item(s).\n" << std::flush;
  attrs.emplace_back("failed", failedItems);
  log::Warn(logMessage, std::move(attrs));
  util::MarkFailed();
  return true;
}
}  // namespace hv::cli
