#pragma once
// All console input and output goes through here so tests can capture it and
// script prompts.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace hv::console {

std::ostream& Out();  // standard output
std::ostream& Err();  // standard error
// Reads one line from standard input without its line end; nullopt at end of input.
std::optional<std::string> ReadLine();

// Text from outside (a remote name, say) as it may reach a terminal: control
// characters (C0, DEL and the C1 range) are written as \xNN / \u00NN escapes
// so they can neither move the cursor nor talk to the terminal. Other text is
// returned unchanged.
std::string Printable(std::string_view text);

// While alive, what the program writes to Out() goes to Err() instead; Data()
// is the standard output as it was, for a command whose standard output
// carries data and nothing else.
class OutToErr {
 public:
  OutToErr();
  ~OutToErr();
  OutToErr(const OutToErr&) = delete;
  OutToErr& operator=(const OutToErr&) = delete;
  std::ostream& Data() { return data_; }

 private:
  std::ostream* saved_;
  std::ostream& data_;
};

// Replaces the streams (nullptr restores the process streams). For tests.
void Redirect(std::ostream* out, std::ostream* err, std::istream* in);

// RAII form of Redirect for tests.
class Capture {
 public:
  Capture(std::ostream* out, std::ostream* err = nullptr, std::istream* in = nullptr) {
    Redirect(out, err, in);
  }
  ~Capture() { Redirect(nullptr, nullptr, nullptr); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace hv::console
