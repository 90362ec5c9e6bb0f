#pragma once
// Keyboard, mouse and window-size events, and the decoder that turns the bytes a
// terminal sends into them.
//
// Key names: a printable character is its own name ("a", "A", "é", " " for the
// space bar); other keys are "enter", "tab", "shift+tab", "esc", "backspace"
// (DEL, 0x7F), "ctrl+h" (BS, 0x08), "ctrl+j" (LF), "delete", "insert", "up",
// "down", "left", "right", "home", "end", "pgup", "pgdown", "f1".."f12",
// "ctrl+" followed by a lower-case letter, and modified forms written as
// "ctrl+", "alt+", "shift+" prefixes in that order ("shift+f4", "ctrl+up",
// "alt+b", "alt+enter"). Ctrl with a letter never carries "shift+".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hv::term {

struct KeyMsg {
  std::string key;  // the key's name, see above

  const std::string& String() const { return key; }
  bool operator==(const KeyMsg&) const = default;
};

enum class MouseButton : std::uint8_t {
  None,  // motion with no button held, or a release that does not say which
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Other,
};

enum class MouseAction : std::uint8_t { Press, Release, Motion };

struct MouseMsg {
  int x = 0;  // column, from 0
  int y = 0;  // line, from 0
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  bool IsWheel() const {
    return button == MouseButton::WheelUp || button == MouseButton::WheelDown ||
           button == MouseButton::WheelLeft || button == MouseButton::WheelRight;
  }
  bool operator==(const MouseMsg&) const = default;
};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

using InputEvent = std::variant<KeyMsg, MouseMsg>;

// Incremental decoder for terminal input. Bytes may arrive split anywhere (also
// inside an escape sequence or a UTF-8 character); what cannot be decided yet is
// kept until the next Feed or until Flush. Understands the encodings of xterm,
// VTE, rxvt, tmux/screen, the Linux console and Windows Terminal: CSI and SS3
// cursor and function keys with modifier parameters, "~" keys, SGR (1006) and
// classic X10 mouse reports. Unknown sequences are dropped whole.
class KeyDecoder {
 public:
  // Appends the events that the bytes complete to out.
  void Feed(std::string_view bytes, std::vector<InputEvent>& out);
  std::vector<InputEvent> Feed(std::string_view bytes) {
    std::vector<InputEvent> out;
    Feed(bytes, out);
    return out;
  }

  // True while bytes are held back waiting for more (a lone ESC, a partial
  // sequence or character). The caller waits a short time for more input and
  // then calls Flush.
  bool Pending() const { return !pending_.empty(); }

  // Gives up waiting: a lone ESC becomes "esc", ESC followed by a character
  // becomes "alt+" that key, an unfinished sequence is dropped.
  void Flush(std::vector<InputEvent>& out);
  std::vector<InputEvent> Flush() {
    std::vector<InputEvent> out;
    Flush(out);
    return out;
  }

 private:
  // Decodes one event at the front of s. Returns bytes used, 0 when s is an
  // incomplete prefix (needs more bytes).
  std::size_t DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out);

  std::string pending_;
};

}  // namespace hv::term
