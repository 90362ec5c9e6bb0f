/*
 * Routes console input and output through three atomic stream pointers, where null means the
 * process stream. Redirect sets all three together, while OutToErr swaps only the output pointer
 * for the error stream during its lifetime. Printable escapes control bytes before outside text
 * reaches a terminal.
 */
#include "util/console.h"

#include <atomic>
#include <cstdio>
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
// data_ binds to the output stream in effect before the swap, so Data() keeps writing there.
// saved_ restores exactly the previous pointer, null included.
OutToErr::OutToErr() : saved_(gOut.load()), data_(Out()) { gOut.store(&Err()); }
OutToErr::~OutToErr() { gOut.store(saved_); }

std::optional<std::string> ReadLine() {
  auto* s = gIn.load();
  std::istream& in = s ? *s : std::cin;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // A trailing carriage return is dropped, so CRLF input reads like LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[8];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Redirect(std::ostream* out, std::ostream* err, std::istream* in) {
  gOut = out;
  gErr = err;
  gIn = in;
}
}  // namespace hv::console
