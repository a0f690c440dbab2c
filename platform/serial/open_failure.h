#pragma once

// Why a serial port could not be opened, told in words a user can act on: the window's status
// bar and the command-line tools show it beside their own error message. Plain POSIX, no Qt.

#include "platform/serial/serial_device.h"

#include <string>
#include <sys/types.h>
#include <vector>

enum class OpenFailureReason {
    NoAccess,  // permission denied
    InUse,     // another program holds the port
    NoDevice,  // nothing behind the path, or the device has gone
    NotSerial, // the path names something that is not a terminal
    Refused,   // the driver refused the line settings
    Other,
};

// A process that has the port open, as /proc shows it.
struct PortHolder {
    pid_t pid = 0;
    std::string name; // the process's command name; empty when /proc does not show it

    bool operator==(const PortHolder&) const = default;
};

// What the system shows about a failed open.
struct OpenFailureFacts {
    std::string path;
    OpenFailureReason reason = OpenFailureReason::Other;
    // InUse: the processes other than this one that have the device open, by pid. Empty when
    // they belong to another user, whose descriptors /proc hides.
    std::vector<PortHolder> holders;
    // InUse: /proc showed the descriptors of every process, so holders misses nobody.
    bool everyProcessSeen = false;
    // InUse: the device is the far side of a pseudo-terminal (the simulated supply's port).
    // Its exclusive mark lives as long as the near side stays open, so a holder killed before
    // it could clear the mark leaves the port refused with nobody holding it; a real serial
    // device loses the mark with its last close.
    bool pseudoTerminal = false;
    // NoAccess: the group that owns the device node (dialout for most serial ports), and
    // whether the user is listed in it without this login having it yet.
    std::string group;
    bool groupNeedsNewLogin = false;
    // NoAccess: the device is the supply's USB bridge, and whether the package's udev rule
    // that gives the desktop user access to it is installed.
    bool supplyBridge = false;
    bool udevRuleInstalled = false;

    bool operator==(const OpenFailureFacts&) const = default;
};

// Looks at the device behind path after SerialDevice::Open (or CComLink::Open) failed with
// outcome: the node, its group, the processes that hold it, the USB device behind it.
OpenFailureFacts ExamineOpenFailure(const std::string& path, SerialOutcome outcome);

// One line for the user: the path, the reason and, where there is one, the fix.
std::string DescribeOpenFailure(const OpenFailureFacts& facts);

// ExamineOpenFailure and DescribeOpenFailure together.
std::string ExplainOpenFailure(const std::string& path, SerialOutcome outcome);

// The processes other than this one that have the character device at path open, in pid
// order. Processes of other users are not visible to an unprivileged caller; someHidden, when
// given, tells whether any process's descriptors could not be looked at.
std::vector<PortHolder> FindPortHolders(const std::string& path, bool* someHidden = nullptr);
