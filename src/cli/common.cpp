#include "cli/commands.h"
#include "util/console.h"

#include <ostream>

namespace hv::cli {
Options& GlobalOptions() {
  static Options options;
  return options;
}
void NotAvailableYet(const std::string& command) {
  console::Out() << "❌ The " << command << " command is not available yet in this build.\n";
}
}  // namespace hv::cli
