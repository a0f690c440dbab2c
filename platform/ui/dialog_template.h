#pragma once

// A dialog template as data: the controls of one dialog in template order, with
// places and sizes in dialog units. platform/ui turns it into Qt widgets.

#include <span>
#include <string_view>

namespace orvane::ui {

// Control without an id of its own (a static label or frame).
inline constexpr int kNoId = -1;

enum class ControlKind {
    PushButton,
    CheckBox,
    RadioButton,
    GroupBox,
    Label,         // static text; Style::Wrap makes it wrap over several lines
    Edit,          // single-line edit
    MultiLineEdit, // multi-line edit, vertical scroll bar
    TextView,      // read-only multi-line text that grows at its end, vertical scroll bar
    TextEdit,      // multi-line edit for lines of any length, vertical scroll bar
    DropDownList,  // combo box without an edit part
    UpDown,        // vertical arrows, no buddy
    TabControl,
    HorizontalLine,
};

// Bit flags of a control's style and start state.
enum Style : unsigned {
    None = 0,
    Hidden = 1u << 0,
    Disabled = 1u << 1,
    TabStop = 1u << 2,
    Group = 1u << 3,      // first control of a group (radio buttons)
    Number = 1u << 4,     // edit accepts digits only
    WantReturn = 1u << 5, // Enter makes a new line in a multi-line edit
    Wrap = 1u << 6,       // label text wraps
};

constexpr Style operator|(Style a, Style b) {
    return static_cast<Style>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct ControlTemplate {
    int id;
    ControlKind kind;
    std::string_view caption; // UTF-8
    int x, y, cx, cy;         // dialog units
    Style style = Style::None;
    std::string_view items = {}; // list entries separated by '\n'
    int selected = -1;           // entry selected at start, -1 for none
    // What a control without a caption or a label beside it is for, as a screen reader
    // announces it after the caption of the group box around it.
    std::string_view purpose = {};
};

struct DialogTemplate {
    int id;
    std::string_view caption;
    std::string_view fontFamily; // the template's font; the UI font stands in on Linux
    int pointSize;
    int cx, cy; // dialog units
    std::span<const ControlTemplate> controls;
};

} // namespace orvane::ui
