#include "util/errors.h"

#include <ostream>

#include "util/console.h"

namespace hv::util {

void HandleError(std::string_view userMessage, std::string_view logMessage, const Error& err,
                 log::Attrs attrs) {
  console::Out() << "❌ " << userMessage << "\n" << std::flush;
  attrs.emplace_back("error", err);
  log::Error(logMessage, std::move(attrs));
}

}  // namespace hv::util
