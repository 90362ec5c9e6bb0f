#include "util/errors.h"

#include <atomic>
#include <ostream>

#include "util/console.h"

namespace hv::util {

namespace {
std::atomic<bool> g_failed{false};
}

void MarkFailed() { g_failed.store(true); }
bool Failed() { return g_failed.load(); }
void ResetFailed() { g_failed.store(false); }

std::string CauseText(std::string_view text) {
  constexpr std::size_t kMax = 300;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() > kMax) {
    std::size_t cut = kMax;
    // Step back over continuation bytes so a character is never split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  // Escaped as names are on the console: C0 and C1 controls alike.
  return console::Printable(text);
}

void HandleError(std::string_view userMessage, std::string_view logMessage, const Error& err,
                 log::Attrs attrs) {
  MarkFailed();
  console::Out() << "❌ " << userMessage << "\n" << std::flush;
  console::Err() << "   Cause: " << CauseText(err.message()) << "\n" << std::flush;
  attrs.emplace_back("error", err);
  log::Error(logMessage, std::move(attrs));
}

}  // namespace hv::util
