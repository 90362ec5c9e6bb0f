/*
 * Defines the palette colours and the named styles declared in the header, plus the two border
 * accessors and the help-frame builder. Each style starts from an empty Style and chains setters,
 * taking its colours from hex text through the local helper C rather than from the palette
 * constants. The two error styles are not built from scratch: each takes a dialog style defined
 * earlier in this unit and changes one colour. Callers only read these constants or render copies
 * of them.
 */
#include "tui/styles.h"

namespace hv::tui {

using term::Color;
using term::Style;

namespace palette {
const Color kAccentBlue = Color::Hex("#5F87D7");
const Color kWhite = Color::Hex("#FFFFFF");
const Color kBlack = Color::Hex("#000000");
const Color kGold = Color::Hex("#FFD700");
const Color kLightBlue = Color::Hex("#87D7FF");
const Color kLightGrey = Color::Hex("#D0D0D0");
const Color kGrey = Color::Hex("#6C6C6C");
const Color kNearBlack = Color::Hex("#1C1C1C");
const Color kRed = Color::Hex("#D75F5F");
}  // namespace palette

// These return term's own border sets by reference, so panes and frames draw exactly those
// characters.
const term::BorderSet& RoundedBorder() { return term::RoundedBorder(); }
const term::BorderSet& DoubleBorder() { return term::DoubleBorder(); }

// The palette above is not used here: constants of other units have no fixed
// initialisation order, so every style reads its colour from the hex text.
namespace {
Color C(const char* hex) { return Color::Hex(hex); }
}  // namespace

const Style titleStyle = Style().Bold().Foreground(C("#FFFFFF")).Background(C("#5F87D7")).Padding(0, 1);
const Style activePaneStyle = Style().Border(term::RoundedBorder()).BorderForeground(C("#5F87D7")).Padding(0, 1);
const Style inactivePaneStyle =
    Style().Border(term::RoundedBorder()).BorderForeground(C("#6C6C6C")).Padding(0, 1);
const Style selectedItemStyle = Style().Foreground(C("#000000")).Background(C("#FFD700")).Bold();
const Style cursorItemStyle = Style().Foreground(C("#000000")).Background(C("#87D7FF")).Bold();
const Style folderItemStyle = Style().Foreground(C("#5F87D7")).Bold();
const Style fileItemStyle = Style().Foreground(C("#D0D0D0"));
const Style statusBarStyle = Style().Foreground(C("#FFFFFF")).Background(C("#6C6C6C")).Padding(0, 1);
const Style functionKeyStyle =
    Style().Foreground(C("#FFFFFF")).Background(C("#5F87D7")).Align(term::Align::Center).Padding(0, 1);
const Style dialogBoxStyle = Style()
                                 .Border(term::RoundedBorder())
                                 .BorderForeground(C("#5F87D7"))
                                 .Padding(1, 2)
                                 .Background(C("#1C1C1C"));
const Style dialogTitleStyle =
    Style().Bold().Foreground(C("#5F87D7")).Background(C("#1C1C1C")).Align(term::Align::Center);
const Style buttonStyle = Style().Foreground(C("#FFFFFF")).Background(C("#5F87D7")).Padding(0, 2).Margin(0, 1);
const Style activeButtonStyle =
    Style().Foreground(C("#000000")).Background(C("#FFD700")).Bold().Padding(0, 2).Margin(0, 1);
// These read dialogBoxStyle and dialogTitleStyle while they are being initialised. Constants in
// one unit are initialised in the order they are defined, so the dialog styles must stay above
// these two lines.
const Style errorDialogBoxStyle = dialogBoxStyle.BorderForeground(C("#D75F5F"));
const Style errorTitleStyle = dialogTitleStyle.Foreground(C("#D75F5F"));
const Style progressBarStyle = Style().Foreground(C("#5F87D7"));

// The style is built on each call, so term::DoubleBorder is read when the help is drawn rather
// than during static initialisation.
Style helpFrameStyle() {
  return Style().Border(term::DoubleBorder()).BorderForeground(C("#FFD700")).Padding(0, 1);
}

}  // namespace hv::tui
