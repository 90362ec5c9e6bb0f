// The file manager's screen: main screen, dialog overlay, help, viewer frame,
// and the messages for a small window and for quitting.
#include <algorithm>

#include <fmt/format.h>

#include "term/style.h"
#include "term/text.h"
#include "tui/model.h"
#include "tui/styles.h"
#include "tui/text_util.h"

namespace hv::tui {

namespace {

constexpr int kMinWidth = 50;
constexpr int kMinHeight = 15;
// Shown in the header when the session carries no user name.
constexpr const char* kUnknownUser = "user@example.com";

const char* SortName(SortMode m) {
  switch (m) {
    case SortBySize:
      return "Size";
    case SortByDate:
      return "Date";
    default:
      return "Name";
  }
}

std::string PaneLabel(const PaneModel& p) { return (p.isRemote ? "Remote:" : "Local:") + p.currentPath; }

// Lines cut to `width` columns and filled with spaces up to it.
std::string FitLine(std::string_view line, int width) {
  std::string out = term::LineWidth(line) > width ? term::TruncateLine(line, width) : std::string(line);
  return PadRight(out, width);
}

std::string CenterLine(std::string_view text, int width) {
  int w = term::LineWidth(text);
  if (w >= width) return std::string(text);
  int left = (width - w) / 2;
  return std::string(left, ' ') + std::string(text) + std::string(width - w - left, ' ');
}

// Plain text broken into lines of at most width columns at spaces; a word
// longer than that is cut.
std::vector<std::string> WrapWords(std::string_view text, int width) {
  std::vector<std::string> out;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string word(text.substr(i, end - i));
    i = end + 1;
    if (word.empty()) continue;
    const std::string candidate = line.empty() ? word : line + " " + word;
    if (term::LineWidth(candidate) <= width) {
      line = candidate;
      continue;
    }
    if (!line.empty()) out.push_back(line);
    while (term::LineWidth(word) > width) {
      out.push_back(CutToWidth(word, width));
      word = word.substr(out.back().size());
    }
    line = word;
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

}  // namespace

const std::string& HelpText() {
  static const std::string text = [] {
    struct Row {
      const char* key;
      const char* desc;
    };
    struct Section {
      const char* heading;
      std::vector<Row> rows;
    };
    const std::vector<Section> sections = {
        {"NAVIGATION",
         {{"↑/↓", "Move cursor up/down"},
          {"PgUp/PgDn", "Scroll page up/down"},
          {"Home/End", "Jump to first/last item"},
          {"Tab", "Switch between panes"},
          {"Enter", "Open folder / Open file"},
          {"Backspace", "Go to parent directory"},
          {"F12", "Toggle Local/Remote View"}}},
        {"FILE OPERATIONS",
         {{"F3", "View file (internal viewer)"},
          {"F4", "Edit file (auto-upload on save)"},
          {"Shift+F4 /", nullptr},
          {"Ctrl+N", "Create new empty file (Touch)"},
          {"F5", "Copy selected files to other pane"},
          {"F6", "Move selected files to other pane"},
          {"F7", "Create new directory (MkDir)"},
          {"F8/Del", "Delete selected files"},
          {"F9", "Mark files by pattern (glob)"},
          {"Space", "Select/deselect current file"},
          {"Ctrl+A", "Select all files"},
          {"+/-", "Select/Deselect by pattern"},
          {"*", "Invert selection"}}},
        {"VIEW OPTIONS",
         {{"F2", "Cycle sort order (Name/Size/Date)"},
          {"Ctrl+H", "Toggle hidden files"},
          {"Ctrl+R", "Refresh current pane"},
          {"Ctrl+L", "Refresh both panes"}}},
        {"APPLICATION", {{"F1", "Close this help"}, {"F10/Ctrl+C", "Quit application"}}},
    };
    std::string t = "\n hvTUI - Help Screen\n ";
    for (int i = 0; i < 19; ++i) t += "═";
    t += "\n";
    for (const auto& s : sections) {
      t += fmt::format("\n {}\n", s.heading);
      for (const auto& r : s.rows) {
        t += r.desc ? fmt::format(" {}{}\n", PadRight(r.key, 12), r.desc) : fmt::format(" {}\n", r.key);
      }
    }
    t += "\n (Use Arrow Keys or Mouse to scroll this help)\n";
    return t;
  }();
  return text;
}

// Screen layout. The main screen is, top to bottom: the header (one line, more
// if a long URL wraps it), the pane row, the status bar (one line) and the
// function-key bar (two lines). Each pane's View gets
//   width  = floor((W - 5) / 2)        -> frame width + 2, so the row is
//                                        2 * width + 5 <= W (pane, "│", pane)
//   height = H - headerLines - 5       -> frame height + 2, so the screen is
//                                        headerLines + height + 2 + 1 + 2 = H
// The status bar's parts share W - 2 columns, its padding adds the other two;
// the key cells are floor(W / 10) wide, one more for the first W mod 10.
Model::Layout Model::ComputeLayout() const {
  Layout l;
  l.headerLines = term::LineCount(renderHeader());
  l.paneWidth = std::max((width - 5) / 2, 6);
  l.paneHeight = std::max(height - l.headerLines - 5, 3);
  return l;
}

std::string Model::renderHeader() const {
  std::string user = session && !session->Username.empty() ? session->Username : kUnknownUser;
  std::string api = session ? session->ApiURL : "";
  return titleStyle.Width(width).Render(
      term::SanitizeText(fmt::format(" hvTUI │ {} │ Connected to: {}", user, api)));
}

std::string Model::renderStatusBar() const {
  const PaneModel& a = ActivePane();
  const int inner = width - 2;  // the style's padding takes the other two columns
  std::string left = fmt::format(" {}: {} items (Sort: {})", PaneLabel(*leftPane), leftPane->files.size(),
                                 SortName(a.sortMode));
  std::string right = fmt::format("{}: {} items ", PaneLabel(*rightPane), rightPane->files.size());
  std::string middle;
  const int n = static_cast<int>(a.files.size());
  if (!notice.empty()) {
    // A refusal or notice just given would otherwise be hidden by the entry
    // under the cursor.
    middle = "❌ " + SafeName(notice);
  } else if (int count = a.SelectedCount(); count > 0) {
    middle = fmt::format("Selected: {}", count);
  } else if (!a.loadError.empty()) {
    // A failed listing leaves only "..": its reason stays in view.
    middle = "❌ " + SafeName(a.loadError);
  } else if (n > 0 && a.cursor >= 0 && a.cursor < n) {
    middle = SafeName(a.files[a.cursor].Name);
  } else if (!lastError.empty()) {
    middle = "❌ " + SafeName(lastError);
  }
  left = SafeName(left);
  right = SafeName(right);
  int c = term::LineWidth(left);
  int d = term::LineWidth(right);
  if (inner < c + d) {
    c = inner / 2;
    d = inner - c;
  }
  std::string line = PadRight(left, c) + CenterLine(middle, std::max(0, inner - c - d)) +
                     Spaces(d - term::LineWidth(right)) + right;
  return FitLine(statusBarStyle.Render(line), width);
}

std::string Model::renderFunctionKeys() const {
  static const std::pair<const char*, const char*> keys[] = {
      {"F1", "Help"}, {"F2", "Sort"},   {"F3", "View"},  {"F4", "Edit"}, {"F5", "Copy"},
      {"F6", "Mv/Ren"}, {"F7", "MkDir"}, {"F8", "Del"}, {"F9", "Mark"}, {"F10", "Quit"},
  };
  std::vector<std::string> cells;
  for (int i = 0; i < 10; ++i) {
    int cw = width / 10 + (i < width % 10 ? 1 : 0);
    std::string key = keys[i].first;
    std::string label = keys[i].second;
    int kw = term::LineWidth(key);
    int lw = term::LineWidth(label);
    // The shorter of the two is centred over the other; an odd spare column goes left.
    auto centre = [](const std::string& s, int w, int to) {
      int spare = to - w;
      int right = spare / 2;
      return Spaces(spare - right) + s + Spaces(right);
    };
    if (kw < lw) key = centre(key, kw, lw);
    if (lw < kw) label = centre(label, lw, kw);
    const int content = std::max(kw, lw);
    term::Style style = functionKeyStyle.Width(cw);
    // In a narrow window a cell gives up its padding, then cuts its text, so
    // that the bar stays two lines and W columns.
    if (content > cw - 2) {
      style = style.Padding(0, 0);
      if (content > cw) {
        key = CutToWidth(key, cw);
        label = CutToWidth(label, cw);
      }
    }
    cells.push_back(style.Render(key + "\n" + label));
  }
  return term::JoinHorizontal(term::VAlign::Top, cells);
}

std::string Model::renderView() const {
  return term::JoinVertical(term::Align::Left,
                            {titleStyle.Width(width).Render(" File Preview (ESC/Q to exit) "), viewport.View()});
}

std::string Model::renderHelp() const {
  // The text area keeps the size it had when the help opened; after the window
  // shrinks it is cut so that the frame still fits.
  std::vector<std::string> lines = term::SplitLines(helpViewport.View());
  const int maxLines = std::max(height - 2, 0);
  if (static_cast<int>(lines.size()) > maxLines) lines.resize(maxLines);
  for (auto& line : lines) {
    if (term::LineWidth(line) > width - 4) line = term::TruncateLine(line, std::max(width - 4, 0));
  }
  std::string framed = helpFrameStyle().Width(width - 2).Height(height - 2).Render(term::JoinLines(lines));
  return term::Place(width, height, term::Align::Center, term::VAlign::Middle, framed);
}

std::string Model::View() {
  if (width < kMinWidth || height < kMinHeight) {
    // Wrapped at word boundaries, so that all of it shows in a narrow window.
    std::vector<std::string> lines;
    for (const char* text : {"Window too small.", "Please resize to at least 50x15."}) {
      for (const auto& part : WrapWords(text, std::max(width, 1))) lines.push_back(FitLine(CenterLine(part, width), width));
    }
    return term::PlaceVertical(height, term::VAlign::Middle, term::JoinLines(lines));
  }
  if (quitting) return "Thanks for using hvTUI!\n";
  if (exiting && !exitLines.empty()) {
    // The clean-up's steps, one line each, in the middle of the screen.
    std::vector<std::string> lines;
    for (const auto& l : exitLines) lines.push_back(FitLine(CenterLine(l, width), width));
    return term::PlaceVertical(height, term::VAlign::Middle, term::JoinLines(lines));
  }
  // A dialog takes every key, so it is drawn over whatever screen is shown:
  // a question from a running copy must never be answered unseen.
  if (showHelp || mode == ModeViewer) {
    std::string screen = showHelp ? renderHelp() : renderView();
    if (dialog) screen = overlayDialog(screen, dialog->View(), width);
    return screen;
  }

  const Layout l = ComputeLayout();
  std::string row = term::JoinHorizontal(
      term::VAlign::Top, {leftPane->View(l.paneWidth, l.paneHeight, activeSide == SideLeft), std::string("│"),
                          rightPane->View(l.paneWidth, l.paneHeight, activeSide == SideRight)});
  std::string screen = term::JoinVertical(term::Align::Left,
                                          {renderHeader(), row, renderStatusBar(), renderFunctionKeys()});
  if (dialog) screen = overlayDialog(screen, dialog->View(), width);
  return screen;
}

std::pair<std::string, std::string> cutANSI(std::string_view line, int start, int width) {
  std::string left, right;
  int col = 0;
  auto sink = [&]() -> std::string* {
    if (col < start) return &left;
    if (col >= start + width) return &right;
    return nullptr;
  };
  std::string* lastSink = nullptr;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      // An escape sequence runs to its first ASCII letter and takes no room.
      std::size_t j = i + 1;
      while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
      std::size_t end = std::min(j + 1, line.size());
      if (std::string* s = sink()) s->append(line.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t len = 0;
    char32_t r = term::DecodeRune(line, i, len);
    int w = term::RuneWidth(r);
    // A combining mark stays with the character it belongs to.
    std::string* s = w == 0 && i > 0 ? lastSink : sink();
    if (s) s->append(line.substr(i, len));
    lastSink = s;
    col += w;
    i += len;
  }
  return {left, right};
}

std::string overlayDialog(const std::string& base, const std::string& dialog, int width) {
  std::vector<std::string> baseLines = term::SplitLines(base);
  std::vector<std::string> dlgLines = term::SplitLines(dialog);
  const int nb = static_cast<int>(baseLines.size());
  const int nd = static_cast<int>(dlgLines.size());
  const int D = term::DisplayWidth(dialog);
  // A dialog wider than the window starts at its left edge; the line is cut below.
  const int x = std::max((width - D) / 2, 0);
  const term::Style filler = term::Style().Background(palette::kNearBlack);
  for (int i = 0; i < nd; ++i) {
    int row = (nb - nd) / 2 + i;
    if (row < 0 || row >= nb) continue;
    std::string dl = dlgLines[i];
    int w = term::LineWidth(dl);
    if (w < D) dl += filler.Render(Spaces(D - w));
    auto [l, r] = cutANSI(baseLines[row], x, D);
    // Resets keep the base line's open styling out of the dialog and back.
    std::string joined = l + "\x1b[0m" + dl + "\x1b[0m" + r;
    baseLines[row] = FitLine(joined, width);
  }
  return term::JoinLines(baseLines);
}

}  // namespace hv::tui
