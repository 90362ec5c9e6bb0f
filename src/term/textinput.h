#pragma once
// Single-line text input: a prompt, the text or a placeholder, and a cursor;
// scrolls sideways to keep the cursor in a visible width.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/keys.h"
#include "term/style.h"

namespace hv::term {

class TextInput {
 public:
  std::string prompt = "> ";
  std::string placeholder;
  int charLimit = 0;  // characters; 0 means no limit
  int width = 0;      // visible cells of text; 0 means all

  Style promptStyle;
  Style textStyle;
  Style placeholderStyle = Style().Foreground(Color::Hex("#6C6C6C"));
  Style cursorStyle = Style().Reverse();

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Replaces the text (cut to charLimit) and puts the cursor after it.
  void SetValue(std::string_view text);
  std::string Value() const;
  int Length() const { return static_cast<int>(runes_.size()); }

  int Position() const { return pos_; }  // cursor, in characters from the start
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(Length()); }
  void Reset() { SetValue(""); }

  // Editing keys (only while focused): printable characters insert (up to
  // charLimit); "backspace"/"ctrl+h" and "delete"/"ctrl+d" delete;
  // "left"/"ctrl+b", "right"/"ctrl+f" move; "home"/"ctrl+a" and "end"/"ctrl+e"
  // jump; "alt+left"/"ctrl+left"/"alt+b" and "alt+right"/"ctrl+right"/"alt+f"
  // move by word; "ctrl+w"/"alt+backspace" delete the word before the cursor;
  // "ctrl+k" deletes to the end, "ctrl+u" to the start. Returns true when the
  // key was an editing key.
  bool Update(const KeyMsg& key);

  // Prompt, then the visible part of the text (or the placeholder while the
  // text is empty), with the cursor cell drawn when focused.
  std::string View() const;

 private:
  void Insert(std::string_view text);
  void Fit() const;  // keeps the cursor inside the visible window

  std::vector<char32_t> runes_;
  int pos_ = 0;
  mutable int offset_ = 0;  // first visible character
  bool focused_ = false;
};

}  // namespace hv::term
