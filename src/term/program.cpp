/*
 * Sets the terminal up and back around a run, and reads input on a background thread for the
 * program loop. TerminalSession hands the teardown bytes to the IO before starting it, writes the
 * setup bytes once started, and on Close writes the teardown and stops the IO, at most once.
 * InputReader's thread checks for a resize, reads with a short wait, feeds the bytes to a
 * KeyDecoder and passes events, sizes and the end of input to the sinks it was given.
 */
#include "term/program.h"

namespace hv::term::detail {

TerminalSession::TerminalSession(std::shared_ptr<TerminalIO> io, const ProgramOptions& opts)
    : io_(std::move(io)), altScreen_(opts.altScreen), mouse_(opts.mouseCellMotion), guards_(!opts.io) {}

TerminalSession::~TerminalSession() { Close(); }

namespace {

std::string SetupSequence(bool alt, bool mouse) {
  std::string s;
  if (alt) s += seq::kAltScreenOn;
  s += seq::kHideCursor;
  // Lines are cut at the width by the renderer; with wrapping off a character
  // that the terminal draws wider than we measured cannot spill into the next
  // line.
  s += seq::kAutoWrapOff;
  s += seq::kClearScreen;
  if (mouse) s += seq::kMouseCellMotionOn;
  return s;
}

std::string TeardownSequence(bool alt, bool mouse) {
  std::string s;
  if (mouse) s += seq::kMouseOff;
  s += seq::kResetStyle;
  s += seq::kAutoWrapOn;
  s += seq::kShowCursor;
  if (alt) s += seq::kAltScreenOff;
  return s;
}

}  // namespace

Status TerminalSession::Open() {
  // Handed over before Start, so the IO already has them by the time the terminal is changed.
  io_->SetRestoreSequence(TeardownSequence(altScreen_, mouse_));
  if (auto st = io_->Start(); !st) return st;
  // Set only after Start succeeded, so Close after a failed Open writes nothing and does not call
  // Stop.
  open_ = true;
  io_->Write(SetupSequence(altScreen_, mouse_));
  return {};
}

void TerminalSession::Close() noexcept {
  if (!open_) return;
  open_ = false;
  // Write may throw; the exception is swallowed so that Stop still runs on this noexcept path,
  // which the destructor also takes.
  try {
    io_->Write(TeardownSequence(altScreen_, mouse_));
  } catch (...) {
  }
  io_->Stop();
}

InputReader::InputReader(std::shared_ptr<TerminalIO> io, const ProgramOptions& opts, Sinks sinks)
    : io_(std::move(io)),
      escapeTimeout_(opts.escapeTimeout),
      pollInterval_(opts.pollInterval),
      sinks_(std::move(sinks)) {}

InputReader::~InputReader() { Stop(); }

void InputReader::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void InputReader::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void InputReader::Loop() {
  KeyDecoder decoder;
  std::vector<InputEvent> events;
  char buf[4096];
  auto deliver = [&] {
    for (auto& ev : events) sinks_.event(std::move(ev));
    events.clear();
  };
  while (!stop_) {
    if (io_->Resized()) sinks_.resize(io_->Size());
    // While the decoder holds a partial sequence, the read waits only escapeTimeout_ so a lone ESC
    // is settled quickly; otherwise pollInterval_ bounds how long it takes before stop_ and the
    // size are looked at again.
    const auto timeout = decoder.Pending() ? escapeTimeout_ : pollInterval_;
    auto got = io_->Read(std::span<char>(buf, sizeof buf), timeout);
    // Stop may have been asked for while Read waited; nothing read in that wait is delivered.
    if (stop_) return;
    // On a read error, whatever the decoder still holds is flushed and delivered before the end is
    // reported; an error whose message is "end of input" counts as a normal end and is passed on
    // as no error.
    if (!got) {
      decoder.Flush(events);
      deliver();
      if (got.error().message() == "end of input") {
        sinks_.end(std::nullopt);
      } else {
        sinks_.end(got.error());
      }
      return;
    }
    if (*got == 0) {
      // Nothing more came within the wait: a lone ESC is the Esc key.
      if (decoder.Pending()) decoder.Flush(events);
    } else {
      decoder.Feed(std::string_view(buf, *got), events);
    }
    deliver();
  }
}

// Rethrows to get at the exception: a std::exception gives its what() text, anything else a fixed
// text.
std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace hv::term::detail
