/*
 * Describes a serial terminal dialog as constant data: port setup at the top, received text and
 * sent commands side by side in the middle, the send box at the bottom. kTerminalDialog takes its
 * controls from kControls and adds font and size, so a layout that outgrows 306 by 331 units must
 * be changed in both places.
 */
#include "resources/dialog_ids.h"
#include "resources/dialog_templates.h"
#include "resources/template_common.h"

namespace orvane::res {
namespace {

using namespace terminal_ids;
using enum ui::ControlKind;
using ui::kNoId;
using ui::Style;

constexpr Style kStop = Style::TabStop;
constexpr Style kHiddenNumber = Style::Hidden | Style::Number | kStop;
// For the send box, where Return has to start a new line instead of pressing a dialog button.
constexpr Style kLinesStop = Style::WantReturn | kStop;
using detail::kNoItem;

// One entry per line, as in the shared item lists. The speed list starts on kFirstItem, so a rate
// put before 9600 would become the default.
constexpr std::string_view kSpeedItems = "9600\n19200\n38400\n57600\n115200";

// Fields are positional: a row that fills the last one, such as "station id", must also fill items
// and selection before it, hence {} and kNoItem.
constexpr ui::ControlTemplate kControls[] = {
    // The ports are only known at run time.
    {kPortList, DropDownList, "", 64, 14, 55, 30, kStop},
    {kSpeedList, DropDownList, "", 64, 34, 56, 75, kStop, kSpeedItems, detail::kFirstItem},
    {kNoId, Label, "PORT:", 36, 18, 22, 8},
    {kNoId, Label, "BAUDRate:", 22, 35, 37, 8},
    {kNoId, GroupBox, "SerialPort Setup", 7, 1, 290, 52},
    {kOpenButton, PushButton, "Open SerialPort", 147, 22, 57, 22, kStop},
    {kModbusCheck, CheckBox, "ModBus RS485_ID:", 141, 19, 76, 10, Style::Hidden | kStop},
    {kModbusIdEdit, Edit, "", 222, 18, 28, 12, kHiddenNumber, {}, kNoItem, "station id"},
    {kNoId, GroupBox, "Data Receive", 7, 55, 289, 187},
    {kRecvHexCheck, CheckBox, "Receive as Hex", 52, 64, 65, 10, kStop},
    {kCmdHexCheck, CheckBox, "CmdHex", 188, 64, 43, 10, kStop},
    {kRecvBox, TextView, "", 12, 75, 143, 158, kStop, {}, kNoItem, "received text"},
    {kCmdBox, MultiLineEdit, "", 161, 75, 133, 158, kStop, {}, kNoItem, "commands sent"},
    {kClearRecvButton, PushButton, "Clear Receive", 22, 245, 50, 14, kStop},
    {kClearSendButton, PushButton, "Clear Send", 96, 245, 40, 14, kStop},
    {kClearCountButton, PushButton, "Clear Cnt", 166, 245, 40, 14, kStop},
    {kClearCmdButton, PushButton, "ClearCmd", 225, 245, 42, 14, kStop},
    {kNoId, GroupBox, "Data Send", 7, 260, 291, 57},
    {kSendBox, TextEdit, "", 13, 269, 229, 41, kLinesStop, {}, kNoItem, "text to send"},
    {kSendHexCheck, CheckBox, "Send Hex", 249, 273, 43, 10, kStop},
    {kSendButton, PushButton, "Send", 247, 286, 44, 21, kStop},
};

} // namespace

const ui::DialogTemplate kTerminalDialog{
    .id = terminal_ids::kTemplate,
    .caption = "",
    .fontFamily = detail::kDialogFont,
    .pointSize = 8,
    .cx = 306,
    .cy = 331,
    .controls = kControls,
};

} // namespace orvane::res
