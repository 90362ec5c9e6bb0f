#pragma once
// Where a program's input comes from and its output goes: the process's console,
// or an in-memory terminal so the loop runs headless in tests.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "term/keys.h"

namespace hv::term {

class TerminalIO {
 public:
  virtual ~TerminalIO() = default;

  // Raw mode on / off. Stop must be safe to call more than once.
  virtual Status Start() = 0;
  virtual void Stop() noexcept = 0;

  // Bytes written when the process is cut short while started (signals,
  // crashes): the real console stores them for its emergency handler.
  virtual void SetRestoreSequence(std::string_view /*bytes*/) {}

  // Waits at most timeout; 0 bytes when nothing came, an error at end of input.
  virtual Result<std::size_t> Read(std::span<char> buf, std::chrono::milliseconds timeout) = 0;
  virtual void Write(std::string_view bytes) = 0;

  virtual WindowSizeMsg Size() = 0;
  // True once after the size changed.
  virtual bool Resized() = 0;
};

// The process's console (standard input and output).
std::shared_ptr<TerminalIO> ConsoleIO();

// An in-memory terminal for tests: input is pushed by the test, output
// collected; Resize simulates a window change.
class MemoryTerminal : public TerminalIO {
 public:
  explicit MemoryTerminal(int width = 80, int height = 24) : size_{width, height} {}

  // Test side.
  void PushInput(std::string_view bytes);
  void CloseInput();  // the next reads report end of input
  void Resize(int width, int height);
  std::string Output() const;
  bool started() const;
  int startCount() const;
  int stopCount() const;

  // TerminalIO.
  Status Start() override;
  void Stop() noexcept override;
  Result<std::size_t> Read(std::span<char> buf, std::chrono::milliseconds timeout) override;
  void Write(std::string_view bytes) override;
  WindowSizeMsg Size() override;
  bool Resized() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  bool closed_ = false;
  std::string output_;
  WindowSizeMsg size_;
  bool resized_ = false;
  bool started_ = false;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace hv::term
