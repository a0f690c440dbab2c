#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Builds the instance id of a USB serial device in the form USB#VID_xxxx&PID_xxxx#<tail>,
// the tail being the device's serial number, or its bus path (e.g. 1-1.2) when it has none.
// Attribute values are taken as sysfs gives them. The result is upper case; '\' becomes '#'
// and any byte that is not printable ASCII or is a space becomes '_', so the id stays one
// token that compares the same whatever the kernel reported. Empty when the vendor or product
// id is not 1 to 4 hex digits, or when there is neither a serial number nor a bus path.
std::string FormatUsbInstanceId(std::string_view vendorId, std::string_view productId,
                                std::string_view serial, std::string_view busPath);

// Whether a tty device stands for a port that exists: it must be bound to a driver (virtual
// consoles are not), and where the serial core reports a UART type, the type must not be 0
// (PORT_UNKNOWN), which marks the unused ttyS slots the 8250 driver registers at boot.
// uartType is empty when the device has no "type" attribute.
bool IsHardwareSerialPort(std::string_view driver, std::string_view uartType);

} // namespace orvane
