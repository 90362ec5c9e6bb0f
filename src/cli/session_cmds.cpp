#include "cli/commands.h"

namespace hv::cli {
void LoginCmd(const Args&) { NotAvailableYet("login"); }
void LogoutCmd(const Args&) { NotAvailableYet("logout"); }
void WebCmd(const Args&) { NotAvailableYet("web"); }
}  // namespace hv::cli
