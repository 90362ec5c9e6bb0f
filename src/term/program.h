#pragma once
// The model-update-view program loop.
//
// A model M provides
//   using Msg = std::variant<..., KeyMsg, MouseMsg, WindowSizeMsg, ...>;
//   Cmd<Msg> Init();
//   Cmd<Msg> Update(Msg msg);     // or (const Msg&)
//   std::string View();           // the whole screen; may be const
// Messages reach Update one at a time on the thread that calls Run. A command
// runs on its own background thread and the message it yields (if any) is
// posted back; a batch runs its parts concurrently; the quit command ends the
// loop after one more drawing. The window size is sent first and again on every
// resize. The terminal is put back (raw mode off, alternate screen left,
// mouse off, cursor shown) on every way out: quit, end of input, an exception
// in Update, View or a command, and termination signals or crashes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "term/keys.h"
#include "term/renderer.h"
#include "term/terminal_io.h"

namespace hv::term {

// A command: nothing, a function run in the background that may yield a
// message, a batch of commands, or quit.
template <class Msg>
class Cmd {
 public:
  using Fn = std::function<std::optional<Msg>()>;

  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: `return nullptr;` means no command
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Cmd> && !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
             std::is_invocable_v<std::decay_t<F>&> &&
             std::is_convertible_v<std::invoke_result_t<std::decay_t<F>&>, std::optional<Msg>>)
  Cmd(F&& fn) : kind_(Kind::Fn), fn_(std::forward<F>(fn)) {}  // NOLINT: implicit on purpose

  static Cmd Quit() {
    Cmd c;
    c.kind_ = Kind::Quit;
    return c;
  }

  // Empty commands are dropped; a batch of one is that command; of none, none.
  static Cmd Batch(std::vector<Cmd> cmds) {
    std::vector<Cmd> kept;
    for (auto& c : cmds) {
      if (c) kept.push_back(std::move(c));
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) return std::move(kept.front());
    Cmd c;
    c.kind_ = Kind::Batch;
    c.batch_ = std::move(kept);
    return c;
  }

  explicit operator bool() const { return kind_ != Kind::None; }
  bool IsQuit() const { return kind_ == Kind::Quit; }
  bool IsBatch() const { return kind_ == Kind::Batch; }
  bool IsFn() const { return kind_ == Kind::Fn; }
  const Fn& fn() const { return fn_; }
  const std::vector<Cmd>& batch() const { return batch_; }

  // For tests: runs the command here and now. A function yields its message, a
  // batch the messages of its parts in order; quit and nothing yield none.
  std::vector<Msg> RunNow() const {
    std::vector<Msg> out;
    RunInto(out);
    return out;
  }
  // True when the command is quit or a batch holding quit.
  bool HasQuit() const {
    if (kind_ == Kind::Quit) return true;
    for (const auto& c : batch_) {
      if (c.HasQuit()) return true;
    }
    return false;
  }

 private:
  enum class Kind { None, Fn, Batch, Quit };
  void RunInto(std::vector<Msg>& out) const {
    if (kind_ == Kind::Fn) {
      if (auto m = fn_()) out.push_back(std::move(*m));
    } else if (kind_ == Kind::Batch) {
      for (const auto& c : batch_) c.RunInto(out);
    }
  }

  Kind kind_ = Kind::None;
  Fn fn_;
  std::vector<Cmd> batch_;
};

struct ProgramOptions {
  bool altScreen = false;
  // Cell-motion mouse reporting (presses, releases, wheel, motion while a
  // button is held), SGR encoded.
  bool mouseCellMotion = false;
  // Null: the process's console, with signal and crash guards.
  std::shared_ptr<TerminalIO> io;
  // How long a lone ESC (or a partial sequence) waits for the rest.
  std::chrono::milliseconds escapeTimeout{50};
  // How often the reader looks at the window size and for the end.
  std::chrono::milliseconds pollInterval{50};
};

namespace detail {

// Terminal set-up and tear-down around a run (raw mode, alternate screen,
// mouse, cursor, guards). Close is idempotent and runs from the destructor.
class TerminalSession {
 public:
  TerminalSession(std::shared_ptr<TerminalIO> io, const ProgramOptions& opts);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  Status Open();
  void Close() noexcept;

 private:
  std::shared_ptr<TerminalIO> io_;
  bool altScreen_;
  bool mouse_;
  bool guards_;
  bool open_ = false;
};

// Reads and decodes input on its own thread until stopped or input ends.
class InputReader {
 public:
  struct Sinks {
    std::function<void(InputEvent)> event;
    std::function<void(WindowSizeMsg)> resize;
    std::function<void(std::optional<Error>)> end;  // none: end of input
  };
  InputReader(std::shared_ptr<TerminalIO> io, const ProgramOptions& opts, Sinks sinks);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  void Start();
  void Stop();  // joins the thread

 private:
  void Loop();

  std::shared_ptr<TerminalIO> io_;
  std::chrono::milliseconds escapeTimeout_;
  std::chrono::milliseconds pollInterval_;
  Sinks sinks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string DescribeException(std::exception_ptr e);

}  // namespace detail

template <class M>
class Program {
 public:
  using Msg = typename M::Msg;
  using Command = Cmd<Msg>;

  static_assert(std::is_constructible_v<Msg, KeyMsg> && std::is_constructible_v<Msg, MouseMsg> &&
                    std::is_constructible_v<Msg, WindowSizeMsg>,
                "the model's Msg must accept KeyMsg, MouseMsg and WindowSizeMsg");

  explicit Program(M& model, ProgramOptions opts = {})
      : model_(model), opts_(std::move(opts)), box_(std::make_shared<Mailbox>()) {}

  // Runs until quit, end of input or a failure; the terminal is restored
  // before it returns. Errors: the terminal could not be set up, input failed,
  // or Update, View or a command threw (the message names what was thrown).
  Status Run() {
    std::shared_ptr<TerminalIO> io = opts_.io ? opts_.io : ConsoleIO();
    detail::TerminalSession session(io, opts_);
    if (auto st = session.Open(); !st) return st;

    Renderer renderer;
    Status result;
    detail::InputReader reader(io, opts_,
                               {[box = box_](InputEvent ev) {
                                  std::visit([&](auto&& e) { box->Push(Item::Message(Msg(std::move(e)))); },
                                             std::move(ev));
                                },
                                [box = box_](WindowSizeMsg ws) { box->Push(Item::Size(ws)); },
                                [box = box_](std::optional<Error> err) {
                                  box->Push(err ? Item::Failure(std::move(*err)) : Item::End());
                                }});
    try {
      box_->PushFront(Item::Size(io->Size()));
      Exec(model_.Init());
      reader.Start();
      result = Loop(*io, renderer);
      // On the main screen the last frame stays; the shell continues below it.
      if (!opts_.altScreen) io->Write("\x1b[" + std::to_string(std::max(1, renderer.LinesShown())) + ";1H\r\n");
    } catch (...) {
      result = Fail(detail::DescribeException(std::current_exception()));
    }
    reader.Stop();
    box_->Close();
    session.Close();
    return result;
  }

  // Posts a message from any thread; ignored once the run has ended.
  void Send(Msg msg) { box_->Push(Item::Message(std::move(msg))); }
  // Ends the run after one more drawing; from any thread.
  void Quit() { box_->Push(Item::QuitItem()); }

 private:
  struct Item {
    enum class Kind { Message, Size, Quit, End, Fail } kind = Kind::Message;
    std::optional<Msg> msg;
    WindowSizeMsg size;
    Error error;

    static Item Message(Msg m) {
      Item it;
      it.msg.emplace(std::move(m));
      return it;
    }
    static Item Size(WindowSizeMsg s) {
      Item it;
      it.kind = Kind::Size;
      it.size = s;
      return it;
    }
    static Item QuitItem() {
      Item it;
      it.kind = Kind::Quit;
      return it;
    }
    static Item End() {
      Item it;
      it.kind = Kind::End;
      return it;
    }
    static Item Failure(Error e) {
      Item it;
      it.kind = Kind::Fail;
      it.error = std::move(e);
      return it;
    }
  };

  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool closed = false;

    void Push(Item it) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
        items.push_back(std::move(it));
      }
      cv.notify_one();
    }
    void PushFront(Item it) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
        items.push_front(std::move(it));
      }
      cv.notify_one();
    }
    // Waits for an item when wait is set; otherwise returns none when empty.
    std::optional<Item> Pop(bool wait) {
      std::unique_lock lock(mu);
      if (wait) cv.wait(lock, [&] { return !items.empty(); });
      if (items.empty()) return std::nullopt;
      Item it = std::move(items.front());
      items.pop_front();
      return it;
    }
    void Close() {
      std::lock_guard lock(mu);
      closed = true;
      items.clear();
    }
  };

  // Starts a command. Each function gets its own thread: commands may block
  // for a long time (waiting on a channel) and must not hold up the others.
  void Exec(const Command& cmd) {
    if (!cmd) return;
    if (cmd.IsQuit()) {
      box_->Push(Item::QuitItem());
      return;
    }
    if (cmd.IsBatch()) {
      for (const auto& c : cmd.batch()) Exec(c);
      return;
    }
    std::thread([box = box_, fn = cmd.fn()] {
      try {
        if (auto m = fn()) box->Push(Item::Message(std::move(*m)));
      } catch (...) {
        box->Push(Item::Failure(Error("command failed: " + detail::DescribeException(std::current_exception()))));
      }
    }).detach();
  }

  Status Loop(TerminalIO& io, Renderer& renderer) {
    bool quitting = false;
    for (;;) {
      // One message, then whatever else is already waiting, then one drawing.
      bool wait = true;
      for (int handled = 0; handled < 256 && !quitting; ++handled) {
        std::optional<Item> it = box_->Pop(wait);
        if (!it) break;
        wait = false;
        switch (it->kind) {
          case Item::Kind::Size:
            renderer.Resize(it->size.width, it->size.height);
            Handle(Msg(it->size), quitting);
            break;
          case Item::Kind::Message:
            Handle(std::move(*it->msg), quitting);
            break;
          case Item::Kind::Quit:
            quitting = true;
            break;
          case Item::Kind::End:
            return {};
          case Item::Kind::Fail:
            return Fail(std::move(it->error));
        }
      }
      io.Write(renderer.Frame(model_.View()));
      if (quitting) return {};
    }
  }

  void Handle(Msg msg, bool& quitting) {
    Command cmd = model_.Update(std::move(msg));
    if (cmd.HasQuit()) quitting = true;
    Exec(cmd);
  }

  M& model_;
  ProgramOptions opts_;
  std::shared_ptr<Mailbox> box_;
};

}  // namespace hv::term
