#pragma once
// The file manager's one kind of modal box: questions, text entry, errors and
// transfer progress. A dialog does no work itself: its answer goes to the
// callback the opening flow gave it, whose command goes back to the model.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "term/textinput.h"
#include "tui/messages.h"

namespace hv::tui {

enum DialogType : int {
  DialogConfirm = 0,
  DialogInput = 1,
  DialogError = 2,
  DialogProgress = 3,
  DialogOverwrite = 5,
};

class Dialog {
 public:
  DialogType Type = DialogConfirm;
  std::string Title;
  std::string Message;
  term::TextInput textInput;
  std::function<Cmd(const std::string&)> inputCallback;
  std::vector<std::string> options;
  int selectedOption = 0;
  std::function<Cmd(bool)> confirmCallback;
  std::function<Cmd(const std::string&)> selectionCallback;
  double progress = 0;
  std::int64_t progressTotal = 0;
  std::int64_t progressCurrent = 0;
  bool closed = false;

  // Replaces the text of an input dialog, cursor after it; other kinds ignore it.
  void SetInputValue(const std::string& value);

  // Key messages only, and only while open. Closing sets `closed` before the
  // callback runs; the callback's command is returned.
  Cmd Update(const Msg& msg);

  std::string View() const;

 private:
  Cmd updateButtons(const std::string& key);
  Cmd updateInput(const term::KeyMsg& key);
  std::string renderConfirmDialog() const;
  std::string renderInputDialog() const;
  std::string renderErrorDialog() const;
  std::string renderProgressDialog() const;
};

Dialog NewInputDialog(const std::string& title, const std::string& message,
                      std::function<Cmd(const std::string&)> callback);
Dialog NewOverwriteDialog(const std::string& filename, std::function<Cmd(const std::string&)> callback);
// An error notice: title "Error" unless given, one "OK" button.
Dialog NewErrorDialog(const std::string& message, const std::string& title = "Error");

// One line: a bar of `width` cells (at least 10) filled by `fraction`, a space
// and the percentage with one decimal.
std::string RenderProgressBar(int width, double fraction);

// Greedy wrap by bytes for the error dialog: words (split at white space)
// joined by single spaces into lines of at most `limit` bytes; a longer word
// stands alone, uncut.
std::string WrapWords(const std::string& text, std::size_t limit = 48);

}  // namespace hv::tui
