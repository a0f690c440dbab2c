// Port names and USB identities: the instance id built from sysfs attributes, the natural
// order of device names, the extra-ports variable and the bridge test.

#include "fuzz/fuzz_check.h"
#include "link/ports/port_discovery.h"
#include "link/ports/port_tracker.h"
#include "platform/udev/usb_identity.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The result is a view into the argument and is valid only as long as that text. " 0416\n" has its
// first kept character at 1 and its last at 4, which gives "0416"; text of blanks alone gives an
// empty view.
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "%04X" of a 1- to 4-digit hex id, or nothing.
std::string ExpectedHexId(std::string_view raw) {
    const auto digits = Trimmed(raw);
    // Checking every character first keeps std::stoul from throwing and rules out the signs and
    // "0x" prefixes it would accept.
    if (digits.empty() || digits.size() > 4 || !std::ranges::all_of(digits, IsHex)) {
        return {};
    }
    char text[8];
    // Four hex digits at most reach this line, so the value fits in 0xFFFF and the text in the
    // buffer. "416" becomes "0416".
    std::snprintf(text, sizeof text, "%04lX", std::stoul(std::string(digits), nullptr, 16));
    return text;
}

// The expected id is assembled from the same four attributes: the vendor and product ids, then the
// serial number, or the bus path when the serial is blank.
void CheckInstanceId(std::string_view vendor, std::string_view product, std::string_view serial,
                     std::string_view busPath) {
    const std::string id = orvane::FormatUsbInstanceId(vendor, product, serial, busPath);
    const std::string vid = ExpectedHexId(vendor);
    const std::string pid = ExpectedHexId(product);
    const std::string_view tail = Trimmed(serial).empty() ? Trimmed(busPath) : Trimmed(serial);
    const bool expectId = !vid.empty() && !pid.empty() && !tail.empty();
    ORVANE_REQUIRE(id.empty() == !expectId,
                   "an id exactly when both ids are hex and a tail exists");
    if (id.empty()) {
        return;
    }
    const std::string head = "USB#VID_" + vid + "&PID_" + pid + "#";
    ORVANE_REQUIRE(id.starts_with(head), "the id starts with USB#VID_xxxx&PID_xxxx#");
    // Equal lengths mean that an unsuitable byte in the tail has to be replaced by one character,
    // not dropped or escaped. Together with the character checks below this pins the shape of the
    // tail without fixing the replacement.
    ORVANE_REQUIRE(id.size() == head.size() + tail.size(), "one id character per tail byte");
    ORVANE_REQUIRE(id.find('\\') == std::string::npos, "the id holds no backslash");
    for (const char c : id) {
        // As a plain char a byte from 0x80 up could be negative; unsigned, it lies above '~' and
        // fails the range test.
        const auto byte = static_cast<unsigned char>(c);
        ORVANE_REQUIRE(byte > ' ' && byte <= '~', "the id is one token of printable ASCII");
        ORVANE_REQUIRE(!(c >= 'a' && c <= 'z'), "the id is upper case");
    }
    // The padded forms are compared, so a vendor given as "416" gets here too.
    if (vid == "0416" && pid == "5011") {
        ORVANE_REQUIRE(orvane::IsSupplyBridgeId(id),
                       "an id with the bridge's vendor and product names it");
    }
}

void CheckBridgeId(std::string_view id) {
    const bool bridge = orvane::IsSupplyBridgeId(id);
    const auto at = id.find(orvane::kSupplyBridgeUsbId);
    // The search yields the first occurrence, so an id that begins with the bridge's ids is
    // expected to be refused even if they occur again later.
    ORVANE_REQUIRE(bridge == (at != std::string_view::npos && at > 0 &&
                              id.find("USB") != std::string_view::npos),
                   "a bridge id carries USB and the bridge's ids after its first character");
}

void CheckHardwarePort(std::string_view driver, std::string_view type) {
    // The type is trimmed because a sysfs attribute usually ends in a newline, so "0\n" counts as
    // 0. An empty type with a driver still counts as hardware.
    ORVANE_REQUIRE(orvane::IsHardwareSerialPort(driver, type) ==
                       (!driver.empty() && Trimmed(type) != "0"),
                   "a port is hardware when bound to a driver and not of UART type 0");
}

// These are the rules of a strict total order, which sorting with NaturalLess relies on.
void CheckNaturalOrder(std::string_view a, std::string_view b, std::string_view c) {
    using orvane::NaturalLess;
    for (const auto x : {a, b, c}) {
        ORVANE_REQUIRE(!NaturalLess(x, x), "NaturalLess is irreflexive");
    }
    const auto pairs = {std::pair{a, b}, std::pair{b, c}, std::pair{a, c}};
    for (const auto& [x, y] : pairs) {
        ORVANE_REQUIRE(!(NaturalLess(x, y) && NaturalLess(y, x)), "NaturalLess is asymmetric");
        // Only identical strings may tie. Names that differ just in leading zeros, such as "a1"
        // and "a01", must still come out in one definite order.
        ORVANE_REQUIRE(x == y || NaturalLess(x, y) || NaturalLess(y, x), "NaturalLess is total");
    }
    const std::array<std::string_view, 3> all{a, b, c};
    // All 27 ordered triples are tried, repeats included, so the chain is tested whichever way the
    // three strings happen to be ordered.
    for (const auto x : all) {
        for (const auto y : all) {
            for (const auto z : all) {
                if (NaturalLess(x, y) && NaturalLess(y, z)) {
                    ORVANE_REQUIRE(NaturalLess(x, z), "NaturalLess is transitive");
                }
            }
        }
    }
}

bool Exists(const std::string& path) {
    std::error_code error;
    // The overload with an error code reports a path that cannot be examined, for instance one
    // that is too long, as not existing instead of throwing.
    return std::filesystem::exists(path, error);
}

void CheckPortList(const std::string& extraEnv) {
    // What the list should hold from the variable: existing entries, first mention only.
    std::vector<std::string> expected;
    // Going through c_str() cuts the text at its first zero byte, just as BuildPortList receives
    // it.
    std::string_view rest = extraEnv.c_str();
    while (true) {
        // For the last entry the search gives npos, and substr then takes all that is left. "a::b"
        // yields an empty entry in the middle, which is skipped.
        const auto colon = rest.find(':');
        const std::string entry(rest.substr(0, colon));
        if (!entry.empty() && Exists(entry) &&
            std::ranges::find(expected, entry) == expected.end()) {
            expected.push_back(entry);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }

    // Without system devices the result must be the variable's entries alone.
    const auto extraOnly = orvane::BuildPortList(extraEnv.c_str(), {});
    ORVANE_REQUIRE(extraOnly == expected, "existing extra paths, each once, in the order given");

    // System devices follow in natural order, except those the variable already listed.
    const std::vector<orvane::SerialDeviceInfo> devices{
        {"/dev/ttyUSB10", ""}, {"/dev/null", ""}, {"/dev/ttyUSB2", ""}, {"/dev/ttyS0", ""}};
    // The devices are passed out of order on purpose, with 10 ahead of 2. /dev/null is among them
    // because it exists on Linux, so the variable can name it as well and the overlap gets
    // exercised.
    const auto ports = orvane::BuildPortList(extraEnv.c_str(), devices);
    ORVANE_REQUIRE(std::ranges::equal(std::span(ports).first(expected.size()), expected),
                   "the extra paths come first");
    const std::span tail = std::span(ports).subspan(expected.size());
    ORVANE_REQUIRE(std::ranges::is_sorted(tail, orvane::NaturalLess), "devices in natural order");
    for (const auto& device : devices) {
        ORVANE_REQUIRE(std::ranges::count(ports, device.path) == 1,
                       "every device listed exactly once");
    }
    // A device that the variable also names counts once. With the variable set to "/dev/null" that
    // makes 1 + 4 - 1 = 4 entries.
    ORVANE_REQUIRE(ports.size() == expected.size() + devices.size() -
                                       static_cast<std::size_t>(std::ranges::count_if(
                                           devices,
                                           [&](const auto& d) {
                                               return std::ranges::find(expected, d.path) !=
                                                      expected.end();
                                           })),
                   "nothing but the extra paths and the devices");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string a = provider.ConsumeRandomLengthString(64);
    const std::string b = provider.ConsumeRandomLengthString(64);
    const std::string c = provider.ConsumeRandomLengthString(64);
    const std::string d = provider.ConsumeRandomLengthString(64);

    CheckInstanceId(a, b, c, d);
    // Arbitrary strings are seldom valid hex ids, so fixed ones make sure that the serial and bus
    // path handling is reached on every input.
    CheckInstanceId("0416", "5011", c, d);
    CheckInstanceId(b, a, d, c);
    CheckBridgeId(orvane::FormatUsbInstanceId("0416", "5011", c, d));
    CheckBridgeId(a);
    // The three-digit vendor id has to be padded before the bridge test can recognise it.
    CheckBridgeId(orvane::FormatUsbInstanceId("416", "5011", a, b));
    CheckHardwarePort(a, b);
    CheckNaturalOrder(a, b, c);
    CheckPortList(d);
    return 0;
}
