#include "term/terminal_io.h"

#include <cstring>
#include <exception>

#include "platform/terminal.h"

namespace hv::term {

namespace {

// Holds the handler that was in place before Start. RestoreThenTerminate chains to it and Stop
// puts it back.
std::terminate_handler g_previousTerminate = nullptr;

// Installed as the terminate handler while the console is started. It restores the console first,
// then runs the earlier handler, and std::abort ends the process if there is none or it returns.
[[noreturn]] void RestoreThenTerminate() {
  platform::EmergencyRestore();
  if (g_previousTerminate) g_previousTerminate();
  std::abort();
}

class ConsoleTerminal final : public TerminalIO {
 public:
  Status Start() override {
    platform::InstallTerminalGuards();
    if (auto st = platform::EnterRawMode(); !st) {
      // When raw mode cannot be entered, the guards installed just before are removed again and
      // the stored restore bytes are cleared, so nothing stays armed for a terminal that was never
      // changed.
      platform::SetEmergencyRestoreSequence("");
      platform::RemoveTerminalGuards();
      return st;
    }
    g_previousTerminate = std::set_terminate(RestoreThenTerminate);
    return {};
  }

  void Stop() noexcept override {
    platform::LeaveRawMode();
    platform::SetEmergencyRestoreSequence("");
    platform::RemoveTerminalGuards();
    // Resetting to null makes a repeated Stop skip this step.
    if (g_previousTerminate) {
      std::set_terminate(g_previousTerminate);
      g_previousTerminate = nullptr;
    }
  }

  void SetRestoreSequence(std::string_view bytes) override { platform::SetEmergencyRestoreSequence(bytes); }

  Result<std::size_t> Read(std::span<char> buf, std::chrono::milliseconds timeout) override {
    return platform::ReadTerminalInput(buf, timeout);
  }

  void Write(std::string_view bytes) override {
    // Empty writes are skipped and write failures are ignored.
    if (!bytes.empty()) (void)platform::WriteTerminalOutput(bytes);
  }

  WindowSizeMsg Size() override {
    if (auto s = platform::GetTerminalSize()) return {s->width, s->height};
    // Falls back to 80x24 when the platform reports no size.
    return {80, 24};
  }

  bool Resized() override { return platform::TakeTerminalResized(); }
};

}  // namespace

std::shared_ptr<TerminalIO> ConsoleIO() { return std::make_shared<ConsoleTerminal>(); }

void MemoryTerminal::PushInput(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    input_.append(bytes);
  }
  cv_.notify_all();
}

void MemoryTerminal::CloseInput() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Does not wake a waiting Read; the change is seen by the next Size and Resized calls.
void MemoryTerminal::Resize(int width, int height) {
  std::lock_guard lock(mu_);
  size_ = {width, height};
  resized_ = true;
}

std::string MemoryTerminal::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool MemoryTerminal::started() const {
  std::lock_guard lock(mu_);
  return started_;
}
int MemoryTerminal::startCount() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int MemoryTerminal::stopCount() const {
  std::lock_guard lock(mu_);
  return stops_;
}

Status MemoryTerminal::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  ++starts_;
  return {};
}

void MemoryTerminal::Stop() noexcept {
  std::lock_guard lock(mu_);
  // Only a Stop that ends a started session is counted, so repeated Stops count once.
  if (started_) ++stops_;
  started_ = false;
}

Result<std::size_t> MemoryTerminal::Read(std::span<char> buf, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Wakes on pushed input, on close or at the timeout. Input still buffered after CloseInput is
  // delivered before end of input is reported.
  cv_.wait_for(lock, timeout, [&] { return !input_.empty() || closed_; });
  if (input_.empty()) {
    if (closed_) return Fail("end of input");
    return std::size_t{0};
  }
  // Copies as much as buf holds and leaves the rest for the next Read.
  const std::size_t n = std::min(buf.size(), input_.size());
  std::memcpy(buf.data(), input_.data(), n);
  input_.erase(0, n);
  return n;
}

void MemoryTerminal::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
}

WindowSizeMsg MemoryTerminal::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

bool MemoryTerminal::Resized() {
  std::lock_guard lock(mu_);
  const bool r = resized_;
  resized_ = false;
  return r;
}

}  // namespace hv::term
