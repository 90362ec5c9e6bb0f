/*
 * Builds, updates and draws the file manager's modal dialogs. The New*Dialog functions fill in a
 * type, its texts, its options and the callback that receives the answer. Update routes key
 * messages by type: button dialogs go to updateButtons and the input dialog goes to updateInput.
 * Whichever answers marks the dialog closed before running the callback and returns that
 * callback's command. View picks a renderer by type; each renderer stacks 50-cell rows on a
 * near-black background, with the title and message passed through Safe.
 */
#include "tui/dialog.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "term/style.h"
#include "term/text.h"
#include "tui/styles.h"
#include "tui/text_util.h"

namespace hv::tui {

namespace {

// Every stacked row is padded to this width so the box edges line up; the 40-cell text input and
// progress bar fit inside it.
constexpr int kDialogWidth = 50;

term::Style Line() { return term::Style().Background(palette::kNearBlack).Width(kDialogWidth); }
std::string Blank() { return Line().Render(""); }
std::string Hint(std::string_view text) {
  return Line().Foreground(palette::kGrey).Align(term::Align::Center).Render(text);
}
// Dialog texts carry names and error texts from outside; only line breaks may
// shape them.
std::string Safe(std::string_view text) { return term::SanitizeText(text, 4); }

}  // namespace

// The input starts focused, so typing goes straight into it, and it accepts at most 255
// characters.
Dialog NewInputDialog(const std::string& title, const std::string& message,
                      std::function<Cmd(const std::string&)> callback) {
  Dialog d;
  d.Type = DialogInput;
  d.Title = title;
  d.Message = message;
  d.inputCallback = std::move(callback);
  d.textInput.placeholder = "Enter text...";
  d.textInput.Focus();
  d.textInput.charLimit = 255;
  d.textInput.width = 40;
  return d;
}

// The callback receives these exact captions, so its comparisons must match them. Index 1 makes
// "No" the default, so Enter alone never overwrites.
Dialog NewOverwriteDialog(const std::string& filename, std::function<Cmd(const std::string&)> callback) {
  Dialog d;
  d.Type = DialogOverwrite;
  d.Title = "Conflict Detected";
  d.Message = fmt::format("File '{}' already exists.\nOverwrite?", filename);
  d.options = {"Yes", "No", "All", "Skip All", "Quit"};
  d.selectedOption = 1;
  d.selectionCallback = std::move(callback);
  return d;
}

Dialog NewErrorDialog(const std::string& message, const std::string& title) {
  Dialog d;
  d.Type = DialogError;
  d.Title = title;
  d.Message = message;
  d.options = {"OK"};
  d.selectedOption = 0;
  return d;
}

void Dialog::SetInputValue(const std::string& value) {
  if (Type != DialogInput) return;
  textInput.SetValue(value);
  textInput.CursorEnd();
}

// Non-key messages and keys after closing are dropped. A progress dialog ignores every key.
Cmd Dialog::Update(const Msg& msg) {
  const auto* key = std::get_if<term::KeyMsg>(&msg);
  if (key == nullptr || closed) return {};
  switch (Type) {
    case DialogConfirm:
    case DialogOverwrite:
    case DialogError:
      return updateButtons(key->key);
    case DialogInput:
      return updateInput(*key);
    case DialogProgress:
      return {};
  }
  return {};
}

// Arrow keys stay within 0..count-1. With the five overwrite options, "right" on index 4 stays at
// 4.
Cmd Dialog::updateButtons(const std::string& k) {
  const int count = static_cast<int>(options.size());
  if (k == "left" || k == "h") {
    if (selectedOption > 0) --selectedOption;
    return {};
  }
  if (k == "right" || k == "l") {
    if (selectedOption < count - 1) ++selectedOption;
    return {};
  }
  // Each answer: which confirm value and which caption it stands for; "close"
  // alone for the error notice.
  auto answerConfirm = [this](bool yes) -> Cmd {
    closed = true;
    return confirmCallback ? confirmCallback(yes) : Cmd{};
  };
  auto answerSelection = [this](const std::string& caption) -> Cmd {
    closed = true;
    return selectionCallback ? selectionCallback(caption) : Cmd{};
  };
  // An error notice closes on Enter without any callback.
  if (k == "enter") {
    if (Type == DialogError) {
      closed = true;
      return {};
    }
    // A confirm dialog counts index 0 as yes whatever its caption reads.
    if (Type == DialogConfirm) return answerConfirm(selectedOption == 0);
    // If the selection is out of range, for example when options is empty, the callback gets an
    // empty caption.
    std::string caption = selectedOption >= 0 && selectedOption < count ? options[selectedOption] : "";
    return answerSelection(caption);
  }
  // Escape and q mean "no" for a confirm dialog and "Quit" for the overwrite question.
  if (k == "esc" || k == "q") {
    if (Type == DialogError) {
      closed = true;
      return {};
    }
    return Type == DialogConfirm ? answerConfirm(false) : answerSelection("Quit");
  }
  // Apart from Enter and Escape, an error notice has no shortcuts.
  if (Type == DialogError) return {};
  if (k == "y") return Type == DialogConfirm ? answerConfirm(true) : answerSelection("Yes");
  if (k == "n") return Type == DialogConfirm ? answerConfirm(false) : answerSelection("No");
  // The "a" and "s" shortcuts exist only for the overwrite question. A confirm dialog takes only y
  // and n.
  if (Type == DialogOverwrite) {
    if (k == "a") return answerSelection("All");
    if (k == "s") return answerSelection("Skip All");
  }
  return {};
}

Cmd Dialog::updateInput(const term::KeyMsg& key) {
  // Escape passes an empty string, the same value as Enter on an empty field, so the callback
  // cannot tell the two apart.
  if (key.key == "esc" || key.key == "enter") {
    closed = true;
    std::string answer = key.key == "enter" ? textInput.Value() : "";
    return inputCallback ? inputCallback(answer) : Cmd{};
  }
  // Every other key, arrows included, edits the text field.
  textInput.Update(key);
  return {};
}

std::string Dialog::View() const {
  switch (Type) {
    case DialogConfirm:
    case DialogOverwrite:
      return renderConfirmDialog();
    case DialogInput:
      return renderInputDialog();
    case DialogError:
      return renderErrorDialog();
    case DialogProgress:
      return renderProgressDialog();
  }
  return "";
}

std::string Dialog::renderConfirmDialog() const {
  std::vector<std::string> buttons;
  for (int i = 0; i < static_cast<int>(options.size()); ++i) {
    // The highlighted button uses activeButtonStyle and the rest use buttonStyle.
    const term::Style& s = i == selectedOption ? activeButtonStyle : buttonStyle;
    buttons.push_back(s.Render(options[i]));
  }
  std::string row = term::JoinHorizontal(term::VAlign::Middle, buttons);
  // The shortcut line for the overwrite question matches the keys handled in updateButtons.
  std::string hint = Type == DialogOverwrite ? "Shortcuts: [y]es, [n]o, [a]ll, [s]kip all, [q]uit"
                                             : "← → to select, Enter to confirm, ESC to cancel";
  const term::Style centred = Line().Align(term::Align::Center);
  std::string stack = term::JoinVertical(
      term::Align::Center, {dialogTitleStyle.Width(kDialogWidth).Render(Safe(Title)), Blank(),
                            centred.Render(Safe(Message)), Blank(), centred.Render(row), Blank(), Hint(hint)});
  return dialogBoxStyle.Render(stack);
}

std::string Dialog::renderInputDialog() const {
  std::string stack = term::JoinVertical(
      term::Align::Left, {dialogTitleStyle.Width(kDialogWidth).Render(Safe(Title)), Blank(),
                          Line().Render(Safe(Message)), Blank(), Line().Render(textInput.View()), Blank(),
                          Hint("Enter to confirm, ESC to cancel")});
  return dialogBoxStyle.Render(stack);
}

std::string Dialog::renderErrorDialog() const {
  std::string stack = term::JoinVertical(
      term::Align::Center,
      {errorTitleStyle.Width(kDialogWidth).Render("❌ " + Safe(Title)), Blank(),
       Line().Render(WrapWords(Safe(Message))), Blank(),
       Line().Align(term::Align::Center).Render(buttonStyle.Render("OK")), Blank(),
       Hint("Press Enter or ESC to close")});
  return errorDialogBoxStyle.Render(stack);
}

std::string Dialog::renderProgressDialog() const {
  // Both byte counts are shown in human-readable form beside the bar.
  std::string counts = fmt::format("{} / {}", HumanSize(progressCurrent), HumanSize(progressTotal));
  std::string stack = term::JoinVertical(
      term::Align::Left, {dialogTitleStyle.Width(kDialogWidth).Render(Safe(Title)), Blank(),
                          Line().Render(Safe(Message)), Blank(),
                          Line().Render(RenderProgressBar(40, progress)), Line().Render(counts)});
  return dialogBoxStyle.Render(stack);
}

// Widths below 10 are raised to 10. Filled cells are truncated: with width 40 and fraction 0.537,
// raw is 21.48, giving 21 "█", 19 "░" and " 53.7%".
std::string RenderProgressBar(int width, double fraction) {
  width = std::max(width, 10);
  double raw = static_cast<double>(width) * fraction;
  // A NaN or infinite product shows an empty bar. Other values are clamped, so a negative fraction
  // gives 0 filled cells and more than 1 fills the whole bar.
  int filled = std::isfinite(raw) ? static_cast<int>(std::clamp(std::trunc(raw), 0.0, static_cast<double>(width))) : 0;
  std::string bar;
  for (int i = 0; i < filled; ++i) bar += "█";
  for (int i = filled; i < width; ++i) bar += "░";
  // The percentage uses the fraction as given, not the clamped cell count.
  return progressBarStyle.Render(bar) + fmt::format(" {:.1f}%", fraction * 100);
}

// Greedy packing: with limit 10, "alpha beta gamma" gives "alpha beta" (exactly 10), then "gamma"
// on the next line.
std::string WrapWords(const std::string& text, std::size_t limit) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // This only happens when trailing white space runs to the end of the text, so nothing more can
    // follow.
    if (start == i) break;
    std::string word = text.substr(start, i - start);
    std::string candidate = current.empty() ? word : current + " " + word;
    if (candidate.size() <= limit) {
      current = std::move(candidate);
    } else if (!current.empty()) {
      lines.push_back(std::move(current));
      current = std::move(word);
    } else {
      current = std::move(word);
    }
  }
  // The last partial line is kept. Empty or all-blank input returns an empty string.
  if (!current.empty()) lines.push_back(std::move(current));
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

}  // namespace hv::tui
