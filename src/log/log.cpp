// Placeholder until the record writer lands: discards everything.
#include "log/log.h"

namespace hv::log {
void Init(bool) {}
void Info(std::string_view, Attrs) {}
void Warn(std::string_view, Attrs) {}
void Error(std::string_view, Attrs) {}
void SetOutputForTest(std::ostream*) {}
}  // namespace hv::log
