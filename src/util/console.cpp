#include "util/console.h"

#include <atomic>
#include <iostream>
#include <string>

namespace hv::console {
namespace {
std::atomic<std::ostream*> gOut{nullptr};
std::atomic<std::ostream*> gErr{nullptr};
std::atomic<std::istream*> gIn{nullptr};
}  // namespace

std::ostream& Out() {
  auto* s = gOut.load();
  return s ? *s : std::cout;
}
std::ostream& Err() {
  auto* s = gErr.load();
  return s ? *s : std::cerr;
}
std::optional<std::string> ReadLine() {
  auto* s = gIn.load();
  std::istream& in = s ? *s : std::cin;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
void Redirect(std::ostream* out, std::ostream* err, std::istream* in) {
  gOut = out;
  gErr = err;
  gIn = in;
}
}  // namespace hv::console
