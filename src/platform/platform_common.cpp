/*
 * Pieces shared by every system: a URL scheme check and $BROWSER splitting used before a browser
 * is launched, temp-name filling, errno text, and the process-wide interrupt state. The stop
 * source and the watched flag are function-local statics. InterruptToken sets the flag, and
 * TakeInterrupt reads it to choose between a stop the command winds down from and the default end
 * of the process.
 */
#include "platform/platform_common.h"

#include "platform/platform.h"

#include <cctype>
#include <system_error>

namespace hv::platform {

Status CheckWebUrl(std::string_view url) {
  auto startsWith = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWith("http://") || startsWith("https://")) return {};
  return Fail("refusing to open a URL that is not http or https: " + std::string(url));
}

std::vector<std::string> BrowserCommand(std::string_view browser, const std::string& url) {
  // Only the entry before the first ':' is used: "firefox %s:lynx" becomes "firefox %s", then the
  // words ["firefox", url].
  browser = browser.substr(0, browser.find(':'));
  std::vector<std::string> words;
  std::string word;
  for (char c : browser) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  bool placed = false;
  for (auto& w : words) {
    if (auto pos = w.find("%s"); pos != std::string::npos) {
      w.replace(pos, 2, url);
      placed = true;
    }
  }
  if (!placed) words.push_back(url);
  return words;
}

std::string FillPattern(std::string_view pattern, std::string_view fill) {
  std::string out(pattern);
  if (auto star = out.rfind('*'); star != std::string::npos) {
    out.replace(star, 1, fill);
  } else {
    out += fill;
  }
  return out;
}

std::stop_source& InterruptSource() {
  static std::stop_source source;
  return source;
}

std::atomic<bool>& InterruptWatched() {
  static std::atomic<bool> watched{false};
  return watched;
}

bool TakeInterrupt(Interrupt kind) {
  const bool watched = InterruptWatched().load();
  if (kind == Interrupt::Close) {
    InterruptSource().request_stop();
    return watched;
  }
  if (!watched || InterruptSource().stop_requested()) return false;
  InterruptSource().request_stop();
  return true;
}

std::stop_token InterruptToken() {
  InterruptWatched().store(true);
  return InterruptSource().get_token();
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

}  // namespace hv::platform
