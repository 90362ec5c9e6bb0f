#include "term/keys.h"

#include "term/text.h"

namespace hv::term {

namespace {

// A sequence that has not ended after this many bytes is garbage.
constexpr std::size_t kMaxSequence = 64;

void Key(std::vector<InputEvent>& out, std::string name) { out.emplace_back(KeyMsg{std::move(name)}); }

// Prefix for an xterm modifier parameter (1 + bits: 1 shift, 2 alt, 4 ctrl,
// 8 meta, which we fold into alt).
std::string ModPrefix(int param) {
  if (param <= 1) return {};
  const int bits = param - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & (2 | 8)) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// Name of a control byte or printable ASCII character.
std::string ByteName(unsigned char b) {
  switch (b) {
    case 0x00:
      return "ctrl+@";
    case 0x08:
      return "ctrl+h";
    case 0x09:
      return "tab";
    case 0x0A:
      return "ctrl+j";
    case 0x0D:
      return "enter";
    case 0x1B:
      return "esc";
    case 0x1C:
      return "ctrl+\\";
    case 0x1D:
      return "ctrl+]";
    case 0x1E:
      return "ctrl+^";
    case 0x1F:
      return "ctrl+_";
    case 0x7F:
      return "backspace";
    default:
      break;
  }
  if (b < 0x20) return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  return std::string(1, static_cast<char>(b));
}

// Numbered "~" keys (vt220, xterm, rxvt, the Linux console). rxvt and the
// Linux console send Shift+F3..F10 as their own numbers.
std::string TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    case 25:
      return "shift+f3";
    case 26:
      return "shift+f4";
    case 28:
      return "shift+f5";
    case 29:
      return "shift+f6";
    case 31:
      return "shift+f7";
    case 32:
      return "shift+f8";
    case 33:
      return "shift+f9";
    case 34:
      return "shift+f10";
    default:
      return {};
  }
}

// Keys that end a CSI or SS3 sequence with a letter.
std::string LetterKey(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return {};
  }
}

// Application-keypad keys sent with SS3.
std::string KeypadKey(char c) {
  switch (c) {
    case 'M':
      return "enter";
    case 'j':
      return "*";
    case 'k':
      return "+";
    case 'l':
      return ",";
    case 'm':
      return "-";
    case 'n':
      return ".";
    case 'o':
      return "/";
    case 'X':
      return "=";
    default:
      break;
  }
  if (c >= 'p' && c <= 'y') return std::string(1, static_cast<char>('0' + (c - 'p')));
  return {};
}

// Adds the modifier prefix, leaving out a shift that the name already has.
std::string WithMods(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  if (name.starts_with("shift+")) {
    std::string p = prefix;
    if (p.ends_with("shift+")) p.resize(p.size() - 6);
    return p + name;
  }
  return prefix + name;
}

// Splits "12;34;5" into numbers; empty fields are 0 (absent).
std::vector<int> Params(std::string_view s) {
  std::vector<int> out(1, 0);
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (out.back() < 100000) out.back() = out.back() * 10 + (c - '0');
    } else if (c == ';' || c == ':') {
      out.push_back(0);
    }
  }
  return out;
}

std::string CodepointKey(int cp) {
  switch (cp) {
    case 9:
      return "tab";
    case 13:
      return "enter";
    case 27:
      return "esc";
    case 127:
    case 8:
      return "backspace";
    default:
      break;
  }
  if (cp <= 0 || cp > 0x10FFFF) return {};
  std::string s;
  AppendRune(s, static_cast<char32_t>(cp));
  return s;
}

void MouseFromCode(int code, int x, int y, bool release, std::vector<InputEvent>& out) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = code & 4;
  m.alt = code & 8;
  m.ctrl = code & 16;
  const bool motion = code & 32;
  const int low = code & 3;
  if (code & 64) {
    static constexpr MouseButton kWheel[4] = {MouseButton::WheelUp, MouseButton::WheelDown, MouseButton::WheelLeft,
                                              MouseButton::WheelRight};
    m.button = kWheel[low];
  } else if (code & 128) {
    m.button = MouseButton::Other;
  } else {
    static constexpr MouseButton kButtons[4] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                                MouseButton::None};
    m.button = kButtons[low];
  }
  if (motion) {
    m.action = MouseAction::Motion;
  } else if (release || (low == 3 && !(code & (64 | 128)))) {
    m.action = MouseAction::Release;
  } else {
    m.action = MouseAction::Press;
  }
  out.emplace_back(m);
}

// A CSI sequence s = ESC '[' ...; returns bytes used or 0 for "need more".
std::size_t DecodeCsi(std::string_view s, bool final, std::vector<InputEvent>& out) {
  if (s.size() < 3) {
    if (!final) return 0;
    Key(out, "alt+[");
    return 2;
  }
  // X10 mouse: ESC [ M b x y, each byte offset by 32.
  if (s[2] == 'M') {
    if (s.size() < 6) return final ? s.size() : 0;
    const int code = static_cast<unsigned char>(s[3]) - 32;
    MouseFromCode(code, static_cast<unsigned char>(s[4]) - 33, static_cast<unsigned char>(s[5]) - 33, false, out);
    return 6;
  }
  // Linux console F1..F5: ESC [ [ A..E.
  if (s[2] == '[') {
    if (s.size() < 4) return final ? s.size() : 0;
    if (s[3] >= 'A' && s[3] <= 'E') Key(out, "f" + std::string(1, static_cast<char>('1' + (s[3] - 'A'))));
    return 4;
  }
  auto isFinal = [](char c) { return static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7E; };
  std::size_t j = 2;
  while (j < s.size() && j < kMaxSequence && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x3F) {
    // rxvt ends Shift+key sequences with '$', elsewhere an intermediate byte:
    // it is the end when no final byte follows.
    if (s[j] == '$' && ((j + 1 < s.size() && !isFinal(s[j + 1])) || (j + 1 == s.size() && final))) break;
    ++j;
  }
  // An over-long sequence is dropped a fixed piece at a time, so the result
  // does not depend on how the bytes were split between reads.
  if (j >= kMaxSequence) return kMaxSequence;
  if (j >= s.size()) return final ? s.size() : 0;
  const char fin = s[j];
  const std::size_t used = j + 1;
  if (!isFinal(fin) && fin != '$') {
    return j;  // broken sequence: drop what came before the stray byte
  }
  std::string_view body = s.substr(2, j - 2);
  // SGR mouse: ESC [ < b ; x ; y M|m
  if (!body.empty() && body.front() == '<') {
    if (fin == 'M' || fin == 'm') {
      const auto p = Params(body.substr(1));
      if (p.size() >= 3) MouseFromCode(p[0], p[1] - 1, p[2] - 1, fin == 'm', out);
    }
    return used;
  }
  if (!body.empty() && (body.front() == '?' || body.front() == '>' || body.front() == '=')) return used;  // reports
  const auto p = Params(body);
  if (fin == '~') {
    if (p[0] == 27 && p.size() >= 3) {  // xterm modifyOtherKeys: 27;mod;code~
      const std::string name = CodepointKey(p[2]);
      if (!name.empty()) Key(out, WithMods(ModPrefix(p[1]), name));
      return used;
    }
    const std::string name = TildeKey(p[0]);
    if (!name.empty()) Key(out, WithMods(ModPrefix(p.size() > 1 ? p[1] : 1), name));
    return used;
  }
  if (fin == '$' || fin == '^' || fin == '@') {  // rxvt: shift, ctrl, ctrl+shift on "~" keys
    const std::string name = TildeKey(p[0]);
    const char* mod = fin == '$' ? "shift+" : fin == '^' ? "ctrl+" : "ctrl+shift+";
    if (!name.empty()) Key(out, WithMods(mod, name));
    return used;
  }
  if (fin == 'u') {  // CSI code ; mod u
    const std::string name = CodepointKey(p[0]);
    if (!name.empty()) Key(out, WithMods(ModPrefix(p.size() > 1 ? p[1] : 1), name));
    return used;
  }
  if (fin == 'Z') {
    Key(out, "shift+tab");
    return used;
  }
  if (fin >= 'a' && fin <= 'd' && body.empty()) {  // rxvt shift+arrows
    static const char* kArrows[4] = {"shift+up", "shift+down", "shift+right", "shift+left"};
    Key(out, kArrows[fin - 'a']);
    return used;
  }
  const std::string name = LetterKey(fin);
  if (!name.empty()) Key(out, WithMods(ModPrefix(p.size() > 1 ? p[1] : 1), name));
  return used;
}

// An SS3 sequence s = ESC 'O' ...
std::size_t DecodeSs3(std::string_view s, bool final, std::vector<InputEvent>& out) {
  std::size_t j = 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  if (j >= s.size()) {
    if (!final) return 0;
    if (s.size() == 2) {
      Key(out, "alt+O");
      return 2;
    }
    return s.size();
  }
  const char fin = s[j];
  const auto p = Params(s.substr(2, j - 2));
  // Old xterm puts the modifier straight after O: ESC O 2 S.
  const int mod = p.size() > 1 ? p[1] : p[0];
  std::string name = LetterKey(fin);
  if (name.empty()) name = KeypadKey(fin);
  if (fin >= 'a' && fin <= 'd') {  // rxvt ctrl+arrows
    static const char* kArrows[4] = {"ctrl+up", "ctrl+down", "ctrl+right", "ctrl+left"};
    name = kArrows[fin - 'a'];
  }
  if (!name.empty()) Key(out, WithMods(ModPrefix(mod), name));
  return j + 1;
}

// Adds Alt to a key name, keeping the order ctrl+, alt+, shift+.
std::string WithAlt(const std::string& name) {
  if (name.starts_with("alt+") || name.starts_with("ctrl+alt+")) return name;
  if (name.starts_with("ctrl+") && name.size() > 5) return "ctrl+alt+" + name.substr(5);
  return "alt+" + name;
}

// A plain (not ESC-led) character at s[0]. 0: incomplete UTF-8.
std::size_t DecodeChar(std::string_view s, bool final, std::vector<InputEvent>& out) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) {
    Key(out, ByteName(b));
    return 1;
  }
  std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (need > s.size()) {
    // Wait for the rest unless a byte already shows the character is broken.
    bool broken = false;
    for (std::size_t k = 1; k < s.size(); ++k) broken |= (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
    if (!final && !broken) return 0;
    return 1;  // dropped
  }
  std::size_t len;
  const char32_t r = DecodeRune(s, 0, len);
  if (r == 0xFFFD && !(len == 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) return len;  // malformed: dropped
  if (r < 0xA0) return len;                                                          // C1 controls
  Key(out, std::string(s.substr(0, len)));
  return len;
}

}  // namespace

std::size_t KeyDecoder::DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out) {
  if (s[0] != kEsc) return DecodeChar(s, final, out);
  if (s.size() == 1) {
    if (!final) return 0;
    Key(out, "esc");
    return 1;
  }
  switch (s[1]) {
    case '[':
      return DecodeCsi(s, final, out);
    case 'O':
      return DecodeSs3(s, final, out);
    case kEsc: {
      // ESC ESC [ ... or ESC ESC O ...: a key with Alt (rxvt); otherwise two Escs.
      if (s.size() == 2 && !final) return 0;
      if (s.size() >= 3 && (s[2] == '[' || s[2] == 'O')) {
        std::vector<InputEvent> inner;
        const std::size_t n = DecodeOne(s.substr(1), final, inner);
        if (n == 0) return 0;
        for (auto& ev : inner) {
          if (auto* k = std::get_if<KeyMsg>(&ev)) k->key = WithAlt(k->key);
          out.push_back(std::move(ev));
        }
        return n + 1;
      }
      Key(out, "esc");
      return 1;
    }
    default: {
      std::vector<InputEvent> inner;
      const std::size_t n = DecodeChar(s.substr(1), final, inner);
      if (n == 0) return 0;
      for (auto& ev : inner) {
        if (auto* k = std::get_if<KeyMsg>(&ev)) k->key = WithAlt(k->key);
        out.push_back(std::move(ev));
      }
      return n + 1;
    }
  }
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<InputEvent>& out) {
  std::string_view s;
  if (pending_.empty()) {
    s = bytes;
  } else {
    pending_.append(bytes);
    s = pending_;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = DecodeOne(s.substr(i), false, out);
    if (n == 0) break;
    i += n;
  }
  if (pending_.empty()) {
    pending_.assign(s.substr(i));
  } else {
    pending_.erase(0, i);
  }
}

void KeyDecoder::Flush(std::vector<InputEvent>& out) {
  std::string_view s = pending_;
  std::size_t i = 0;
  while (i < s.size()) i += DecodeOne(s.substr(i), true, out);
  pending_.clear();
}

}  // namespace hv::term
