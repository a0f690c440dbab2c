/*
 * Lays out, as constant data, a dialog for driving a supply over Modbus RTU. Rows of kControls
 * give a control's id, kind, text, position, size and style, and drop-down rows may add items and
 * a starting selection; kModbusDialog joins that table to the frame size and font. The rows are
 * grouped by function code, 01H and 05H for coils, 10H for register writes and 03H for register
 * reads. An address therefore means something only within its group: 0004H is BEEP among the
 * coils, while 0004H~0005H is the voltage setting among the registers.
 */
#include "resources/dialog_ids.h"
#include "resources/dialog_templates.h"
#include "resources/template_common.h"

namespace orvane::res {
namespace {

using namespace modbus_ids;
using namespace detail;
using enum ui::ControlKind;
using ui::kNoId;
using ui::Style;

// Marks a control that Tab can reach. Captions and group boxes go without it, and of the four
// float-order radio buttons only the first has it, together with Style::Group, the usual dialog
// convention for a set that counts as one stop.
constexpr Style kStop = Style::TabStop;
// Greys a control out yet keeps its tab stop, so enabling it later means clearing Disabled and
// nothing else. AUTO, LIST and TRIG use it for both the button and its list; change the two
// together, or half a command stays usable.
constexpr Style kOffStop = Style::Disabled | Style::TabStop;

// Three columns of coils and queries at x 14, 90 and 166, two of writes at 14
// and 132; every row is an 8-unit address label over a 14-unit button.
constexpr ui::ControlTemplate kControls[] = {
    {kPageGroup, GroupBox, "Modbus RTU 0xA001", 3, 2, 244, 304},

    {kNoId, GroupBox, "Function code 01H And 05H", 8, 12, 234, 102},
    {kNoId, Label, "0001H", 14, 22, 36, 8},
    {kOnOffButton, PushButton, "ON/OFF", 14, 30, 36, 14, kStop},
    {kOnOffList, DropDownList, "", 52, 31, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0004H", 90, 22, 36, 8},
    {kBeepButton, PushButton, "BEEP", 90, 30, 36, 14, kStop},
    {kBeepList, DropDownList, "", 128, 31, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0005H", 166, 22, 36, 8},
    {kLockButton, PushButton, "LOCK", 166, 30, 36, 14, kStop},
    {kLockList, DropDownList, "", 204, 31, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0006H", 14, 44, 36, 8},
    {kOvpButton, PushButton, "OVP", 14, 52, 36, 14, kStop},
    {kOvpList, DropDownList, "", 52, 53, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0007H", 90, 44, 36, 8},
    {kOcpButton, PushButton, "OCP", 90, 52, 36, 14, kStop},
    {kOcpList, DropDownList, "", 128, 53, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0008H", 166, 44, 36, 8},
    {kAutoButton, PushButton, "AUTO", 166, 52, 36, 14, kOffStop},
    {kAutoList, DropDownList, "", 204, 53, 32, 12, kOffStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0009H", 14, 66, 36, 8},
    {kListButton, PushButton, "LIST", 14, 74, 36, 14, kOffStop},
    {kListList, DropDownList, "", 52, 75, 32, 12, kOffStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "000AH", 90, 66, 36, 8},
    {kSenseButton, PushButton, "SENSE", 90, 74, 36, 14, kStop},
    {kSenseList, DropDownList, "", 128, 75, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "000BH", 166, 66, 36, 8},
    {kTrigButton, PushButton, "TRIG", 166, 74, 36, 14, kOffStop},
    {kTrigList, DropDownList, "", 204, 75, 32, 12, kOffStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "000CH", 14, 88, 36, 8},
    {kExitButton, PushButton, "EXIT", 14, 96, 36, 14, kStop},
    {kExitList, DropDownList, "", 52, 97, 32, 12, kStop, kOffOnQueryItems, kFirstItem},
    {kNoId, Label, "0000H", 90, 88, 36, 8},
    {kCvCcButton, PushButton, "CV/CC", 90, 96, 36, 14, kStop},
    {kCvCcList, DropDownList, "", 128, 97, 32, 12, kStop, " ? ", kFirstItem},
    {kM12Button, PushButton, "M12", 166, 96, 36, 14, Style::Hidden | kStop},
    {kM12List, DropDownList, "", 204, 97, 32, 12, Style::Hidden | kStop},

    {kFloatDcbaRadio, RadioButton, "Float DCBA(0)", 10, 117, 58, 10, Style::Group | kStop},
    {kFloatAbcdRadio, RadioButton, "float ABCD(1)", 68, 117, 58, 10},
    {kFloatCdabRadio, RadioButton, "float CDAB(2)", 126, 117, 58, 10},
    {kFloatBadcRadio, RadioButton, "float BADC(3)", 184, 117, 58, 10},

    {kNoId, GroupBox, "Function code 10H ", 8, 130, 234, 58},
    {kNoId, Label, "0004H~0005H", 14, 140, 60, 8},
    {kVoltageSetButton, PushButton, "Voltage SET", 14, 148, 56, 14, kStop},
    {kVoltageEdit, Edit, "", 74, 149, 44, 12, kStop},
    {kNoId, Label, "0006H~0007H", 132, 140, 60, 8},
    {kCurrentSetButton, PushButton, "Current Set", 132, 148, 56, 14, kStop},
    {kCurrentEdit, Edit, "", 192, 149, 44, 12, kStop},
    {kNoId, Label, "0008H~0009H", 14, 162, 60, 8},
    {kOvpSetButton, PushButton, "OVP", 14, 170, 56, 14, kStop},
    {kOverVoltageEdit, Edit, "", 74, 171, 44, 12, kStop},
    {kNoId, Label, "000AH~000BH", 132, 162, 60, 8},
    {kOcpSetButton, PushButton, "OCP", 132, 170, 56, 14, kStop},
    {kOverCurrentEdit, Edit, "", 192, 171, 44, 12, kStop},

    {kNoId, GroupBox, "Function code 03H", 8, 191, 234, 58},
    {kNoId, Label, "0000H~0001H", 14, 201, 60, 8},
    {kVout1QueryButton, PushButton, "VOUT1?", 14, 209, 50, 14, kStop},
    {kNoId, Label, "0002H~0003H", 90, 201, 60, 8},
    {kIout1QueryButton, PushButton, "IOUT1?", 90, 209, 50, 14, kStop},
    {kNoId, Label, "0004H~0005H", 166, 201, 60, 8},
    {kVset1QueryButton, PushButton, "VSET1?", 166, 209, 50, 14, kStop},
    {kNoId, Label, "0006H~0007H", 14, 223, 60, 8},
    {kIset1QueryButton, PushButton, "ISET1?", 14, 231, 50, 14, kStop},
    {kNoId, Label, "0008H~0009H", 90, 223, 60, 8},
    {kOvpQueryButton, PushButton, "OVP?", 90, 231, 50, 14, kStop},
    {kNoId, Label, "000AH~000BH", 166, 223, 60, 8},
    {kOcpQueryButton, PushButton, "OCP?", 166, 231, 50, 14, kStop},

    // Four lines: the float demonstration line wraps to two, the last value takes a third.
    {kValueLabel, Label, "", 14, 253, 222, 32, Style::Wrap},
    {kWriteButton, PushButton, "Write", 14, 288, 50, 14, Style::Hidden | kStop},
    {kReadButton, PushButton, "READ", 70, 288, 50, 14, Style::Hidden | kStop},
};

} // namespace

// The outer group box ends at 3 + 244 = 247 and 2 + 304 = 306, just inside this 250 by 308 frame,
// so a control that needs more room means raising both sizes. The value label ends at 253 + 32 =
// 285, three units above the hidden Write and READ buttons at 288, which leaves no space for a
// fifth line. kControls has static storage, so the table stays valid while the program runs.
const ui::DialogTemplate kModbusDialog{
    .id = modbus_ids::kTemplate,
    .caption = "",
    .fontFamily = detail::kDialogFont,
    .pointSize = 9,
    .cx = 250,
    .cy = 308,
    .controls = kControls,
};

} // namespace orvane::res
