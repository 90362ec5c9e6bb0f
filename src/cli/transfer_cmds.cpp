#include "cli/commands.h"

namespace hv::cli {
void PutCmd(const Args&) { NotAvailableYet("put"); }
void GetCmd(const Args&) { NotAvailableYet("get"); }
void CatCmd(const Args&) { NotAvailableYet("cat"); }
void OpenCmd(const Args&) { NotAvailableYet("open"); }
void DiffCmd(const Args&) { NotAvailableYet("diff"); }
}  // namespace hv::cli
