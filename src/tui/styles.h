#pragma once
// The file manager's palette and named styles. They are constants, built once
// at start-up; a drawing that needs a width, height or alignment sets it on a
// copy (`titleStyle.Width(w).Render(text)`), the named style stays unchanged.
#include "term/style.h"

namespace hv::tui {

namespace palette {
extern const term::Color kAccentBlue;  // #5F87D7: titles, function keys, active frame, folders
extern const term::Color kWhite;       // #FFFFFF: text on blue and grey
extern const term::Color kBlack;       // #000000: text on highlighted rows
extern const term::Color kGold;        // #FFD700: selected rows, highlighted button, help frame
extern const term::Color kLightBlue;   // #87D7FF: row under the cursor
extern const term::Color kLightGrey;   // #D0D0D0: file names
extern const term::Color kGrey;        // #6C6C6C: inactive frame, status bar, secondary dialog text
extern const term::Color kNearBlack;   // #1C1C1C: dialog background
extern const term::Color kRed;         // #D75F5F: error dialog frame and title
}  // namespace palette

const term::BorderSet& RoundedBorder();  // ─ ─ │ │ ╭ ╮ ╰ ╯
const term::BorderSet& DoubleBorder();   // ═ ═ ║ ║ ╔ ╗ ╚ ╝

extern const term::Style titleStyle;
extern const term::Style activePaneStyle;
extern const term::Style inactivePaneStyle;
extern const term::Style selectedItemStyle;
extern const term::Style cursorItemStyle;
extern const term::Style folderItemStyle;
extern const term::Style fileItemStyle;
extern const term::Style statusBarStyle;
extern const term::Style functionKeyStyle;
extern const term::Style dialogBoxStyle;
extern const term::Style dialogTitleStyle;
extern const term::Style buttonStyle;
extern const term::Style activeButtonStyle;
extern const term::Style errorDialogBoxStyle;
extern const term::Style errorTitleStyle;
extern const term::Style progressBarStyle;

// The help screen's frame: double border in gold, padding 0/1. Made afresh on
// each call.
term::Style helpFrameStyle();

}  // namespace hv::tui
