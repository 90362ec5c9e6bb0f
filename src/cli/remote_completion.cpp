#include "cli/commands.h"

namespace hv::cli {
// Remote lookups arrive with the service client; until then offer nothing.
Completion RemotePathCompletion(const std::string&, const Args&, const std::string&) {
  return {{}, Directive::Error};
}
}  // namespace hv::cli
