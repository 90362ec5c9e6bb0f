/*
 * Implements a single-line edit field. It keeps the value as a vector of code points, the cursor
 * as an index into that vector, and offset_ as the first visible character. Update maps key names
 * from KeyMsg to edits and cursor moves, and reports whether it handled the key. View calls Fit,
 * which slides offset_ so the cursor stays within width. View then renders the prompt, the visible
 * slice and the cursor with their styles, or the placeholder when the value is empty.
 */
#include "term/textinput.h"

#include <algorithm>

#include "term/text.h"

namespace hv::term {

namespace {

// Excludes C0 controls, DEL and C1 controls; U+FFFD, which comes from malformed bytes, counts as
// printable.
bool Printable(char32_t r) { return r >= 0x20 && r != 0x7F && !(r >= 0x80 && r < 0xA0); }

// Non-printable characters are dropped, so tabs and newlines never enter the value.
std::vector<char32_t> ToRunes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, len);
    if (Printable(r)) out.push_back(r);
    i += len;
  }
  return out;
}

// Word motions treat only the space, the no-break space and the ideographic space as separators.
bool IsSpace(char32_t r) { return r == ' ' || r == 0x3000 || r == 0xA0; }

}  // namespace

void TextInput::SetValue(std::string_view text) {
  runes_ = ToRunes(text);
  // Text beyond charLimit is cut off. The cursor moves to the end and scrolling restarts from the
  // left, to be adjusted by the next View.
  if (charLimit > 0 && static_cast<int>(runes_.size()) > charLimit) runes_.resize(static_cast<std::size_t>(charLimit));
  pos_ = Length();
  offset_ = 0;
}

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : runes_) AppendRune(out, r);
  return out;
}

void TextInput::SetCursor(int pos) { pos_ = std::clamp(pos, 0, Length()); }

// Inserts at the cursor and moves the cursor past each character. Once charLimit is reached the
// rest of the text is dropped. pos_ must already lie within the value.
void TextInput::Insert(std::string_view text) {
  for (char32_t r : ToRunes(text)) {
    if (charLimit > 0 && Length() >= charLimit) return;
    runes_.insert(runes_.begin() + pos_, r);
    ++pos_;
  }
}

bool TextInput::Update(const KeyMsg& key) {
  if (!focused_) return false;
  const std::string& k = key.key;
  // Both bounds are clamped, so delete at the end or backspace before the start does nothing.
  auto erase = [&](int from, int to) {
    from = std::clamp(from, 0, Length());
    to = std::clamp(to, 0, Length());
    if (from < to) runes_.erase(runes_.begin() + from, runes_.begin() + to);
  };
  // Skips spaces, then one word: in "foo bar  " starting at 9 it stops at 4, so ctrl+w leaves "foo
  // ".
  auto wordStartBefore = [&](int p) {
    while (p > 0 && IsSpace(runes_[static_cast<std::size_t>(p - 1)])) --p;
    while (p > 0 && !IsSpace(runes_[static_cast<std::size_t>(p - 1)])) --p;
    return p;
  };
  auto wordEndAfter = [&](int p) {
    while (p < Length() && IsSpace(runes_[static_cast<std::size_t>(p)])) ++p;
    while (p < Length() && !IsSpace(runes_[static_cast<std::size_t>(p)])) ++p;
    return p;
  };

  if (k == "backspace" || k == "ctrl+h") {
    if (pos_ > 0) {
      erase(pos_ - 1, pos_);
      --pos_;
    }
  } else if (k == "delete" || k == "ctrl+d") {
    erase(pos_, pos_ + 1);
  } else if (k == "left" || k == "ctrl+b") {
    SetCursor(pos_ - 1);
  } else if (k == "right" || k == "ctrl+f") {
    SetCursor(pos_ + 1);
  } else if (k == "home" || k == "ctrl+a") {
    SetCursor(0);
  } else if (k == "end" || k == "ctrl+e") {
    SetCursor(Length());
  } else if (k == "alt+left" || k == "ctrl+left" || k == "alt+b") {
    SetCursor(wordStartBefore(pos_));
  } else if (k == "alt+right" || k == "ctrl+right" || k == "alt+f") {
    SetCursor(wordEndAfter(pos_));
  } else if (k == "ctrl+w" || k == "alt+backspace") {
    const int from = wordStartBefore(pos_);
    erase(from, pos_);
    pos_ = from;
  } else if (k == "ctrl+k") {
    erase(pos_, Length());
  } else if (k == "ctrl+u") {
    erase(0, pos_);
    pos_ = 0;
  } else {
    std::size_t len = 0;
    if (k.empty()) return false;
    const char32_t r = DecodeRune(k, 0, len);
    // Any other key name that is exactly one printable character, such as "a" or "é", is typed;
    // longer names such as "tab" or "ctrl+x" return false. A key stopped by charLimit still
    // returns true.
    if (len != k.size() || !Printable(r)) return false;
    Insert(k);
  }
  return true;
}

// Scrolls offset_, which persists across calls, only as far as needed. With width 4, "abcdefgh"
// and the cursor at 5, the first loop moves offset_ from 0 to 2 (cells 2..6 make 4), so "cdef"
// shows with the cursor on f.
void TextInput::Fit() const {
  // With no width, nothing scrolls.
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  const int len = Length();
  offset_ = std::clamp(offset_, 0, len);
  if (pos_ < offset_) offset_ = pos_;
  auto cells = [&](int from, int to) {
    int w = 0;
    for (int i = from; i < to; ++i) w += RuneWidth(runes_[static_cast<std::size_t>(i)]);
    return w;
  };
  // The character under the cursor must be visible; at the end the cursor
  // takes a cell of its own after the text.
  const int cursorEnd = pos_ < len ? pos_ + 1 : pos_;
  while (offset_ < pos_ && cells(offset_, cursorEnd) > width) ++offset_;
  // Show as much as fits when text was removed at the end.
  while (offset_ > 0 && cells(offset_ - 1, len) <= width) --offset_;
}

std::string TextInput::View() const {
  // Empty parts are left unstyled so they add no escape sequences.
  auto styled = [](const Style& st, const std::string& s) { return s.empty() ? s : st.Render(s); };
  std::string out = styled(promptStyle, prompt);

  // An empty value shows the placeholder, cut to width. While focused, its first character is
  // drawn in the cursor style.
  if (runes_.empty() && !placeholder.empty()) {
    std::string ph = width > 0 ? TruncateLine(placeholder, std::max(width, 1)) : placeholder;
    if (!focused_) return out + styled(placeholderStyle, ph);
    std::size_t len;
    DecodeRune(ph, 0, len);
    return out + styled(cursorStyle, ph.substr(0, len)) + styled(placeholderStyle, ph.substr(len));
  }

  Fit();
  const int len = Length();
  std::string before, at, after;
  int used = 0;
  int i = offset_;
  // Collects visible characters from offset_ until width is full, sorting each into before, at or
  // after the cursor.
  for (; i < len; ++i) {
    const int w = RuneWidth(runes_[static_cast<std::size_t>(i)]);
    if (width > 0 && used + w > width) break;
    used += w;
    std::string& dst = i < pos_ ? before : (i == pos_ ? at : after);
    AppendRune(dst, runes_[static_cast<std::size_t>(i)]);
  }
  if (!focused_) return out + styled(textStyle, before + at + after);
  // At the end of the value the cursor is drawn as a styled space.
  if (pos_ >= len) at = " ";
  return out + styled(textStyle, before) + styled(cursorStyle, at) + styled(textStyle, after);
}

}  // namespace hv::term
