/*
 * Turns raw sysfs attribute text into a USB instance id and decides whether a tty counts as a real
 * port. Values are trimmed before they are judged, since sysfs text usually ends in a newline. The
 * functions keep no state and signal unusable input with an empty string or false.
 */
#include "platform/udev/usb_identity.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace orvane {
namespace {

constexpr std::size_t kMaxIdDigits = 4;
constexpr std::string_view kWhitespace = " \t\r\n";
constexpr std::string_view kPortUnknown = "0";

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "%04X" of a sysfs id such as "0416" or "a"; empty when it is not a hex number.
std::string HexId(std::string_view raw) {
    const auto digits = Trim(raw);
    if (digits.empty() || digits.size() > kMaxIdDigits ||
        !std::ranges::all_of(digits, IsHexDigit)) {
        return {};
    }
    // Pads on the left: "a" gets three zeros and becomes "000A", "0416" gets none. The length
    // check above keeps this subtraction from wrapping around.
    std::string id(kMaxIdDigits - digits.size(), '0');
    for (const char c : digits) {
        id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return id;
}

char IdCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
        return '#';
    }
    // Compared as unsigned, so bytes from 0x80 up land above '~' instead of turning negative. One
    // byte gives one character: "ab 1" becomes "AB_1".
    if (byte <= ' ' || byte > '~') {
        return '_';
    }
    return static_cast<char>(std::toupper(byte));
}

} // namespace

std::string FormatUsbInstanceId(std::string_view vendorId, std::string_view productId,
                                std::string_view serial, std::string_view busPath) {
    const auto vendor = HexId(vendorId);
    const auto product = HexId(productId);
    auto tail = Trim(serial);
    if (tail.empty()) {
        tail = Trim(busPath);
    }
    if (vendor.empty() || product.empty() || tail.empty()) {
        return {};
    }
    std::string id = "USB#VID_" + vendor + "&PID_" + product + "#";
    std::ranges::transform(tail, std::back_inserter(id), IdCharacter);
    return id;
}

// A missing type passes, while "0" followed by a newline is trimmed and fails.
bool IsHardwareSerialPort(std::string_view driver, std::string_view uartType) {
    return !driver.empty() && Trim(uartType) != kPortUnknown;
}

} // namespace orvane
