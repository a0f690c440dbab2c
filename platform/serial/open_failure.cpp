#include "platform/serial/open_failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/major.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

// The supply's USB bridge as sysfs names it.
constexpr std::string_view kBridgeVendor = "0416";
constexpr std::string_view kBridgeProduct = "5011";
// The group that Debian gives serial ports.
constexpr std::string_view kSerialGroup = "dialout";
// Where the package puts its udev rule, and where an administrator may copy it.
constexpr const char* kUdevRulePaths[] = {
    "/usr/lib/udev/rules.d/70-orvane-supply.rules",
    "/lib/udev/rules.d/70-orvane-supply.rules",
    "/etc/udev/rules.d/70-orvane-supply.rules",
};

std::string FirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {};
    }
    return found->gr_name;
}

bool LoginHasGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    return std::ranges::find(groups, gid) != groups.end();
}

// Whether the group database lists the user in gid; a login started before the user was
// added does not have the group yet.
bool UserListedInGroup(gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::ranges::find(groups, gid) != groups.end();
}

// Walks from the device's sysfs node up to the USB device it hangs off, if any.
bool IsSupplyBridge(dev_t device) {
    std::error_code error;
    const std::string node =
        "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    if (!std::filesystem::exists(node, error)) {
        return false;
    }
    std::filesystem::path dir = FollowLinks(node);
    for (; dir.has_relative_path() && dir != dir.root_path(); dir = dir.parent_path()) {
        const auto vendor = dir / "idVendor";
        if (std::filesystem::exists(vendor, error)) {
            return FirstLine(vendor) == kBridgeVendor &&
                   FirstLine(dir / "idProduct") == kBridgeProduct;
        }
    }
    return false;
}

bool UdevRuleInstalled() {
    std::error_code error;
    return std::ranges::any_of(kUdevRulePaths, [&error](const char* rule) {
        return std::filesystem::exists(rule, error);
    });
}

// A character device whose open failed as "not found" is either a device node with nothing
// behind it (an unplugged bridge, an unused ttyS slot) or a device that is not a terminal. A
// read-only look tells them apart: it opens only what is not a terminal, so no modem line moves.
OpenFailureReason ReasonForMissing(const std::string& path, const struct stat& info) {
    if (!S_ISCHR(info.st_mode)) {
        return OpenFailureReason::NotSerial;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return OpenFailureReason::NoDevice;
    }
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return terminal ? OpenFailureReason::NoDevice : OpenFailureReason::NotSerial;
}

std::optional<pid_t> ParsePid(std::string_view name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

enum class Holding { No, Yes, Hidden };

Holding ProcessHolds(pid_t pid, dev_t device) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (dir == nullptr) {
        // Another user's, unless it has just ended.
        return errno == ENOENT ? Holding::No : Holding::Hidden;
    }
    Holding holds = Holding::No;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 &&
            S_ISCHR(info.st_mode) && info.st_rdev == device) {
            holds = Holding::Yes;
            break;
        }
    }
    ::closedir(dir);
    return holds;
}

// The far side of a Unix 98 pseudo-terminal, /dev/pts/N.
bool IsPseudoTerminal(dev_t device) {
    return major(device) >= UNIX98_PTY_SLAVE_MAJOR &&
           major(device) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

std::string DescribeNoAccess(const OpenFailureFacts& facts) {
    const std::string text = facts.path + ": permission denied.";
    if (facts.groupNeedsNewLogin) {
        return text + " You were added to the group " + facts.group +
               " after this login started: log out and in again.";
    }
    // Only the group meant for serial ports is worth joining; others (tty) open far more.
    const std::string joinGroup =
        facts.group == kSerialGroup
            ? "sudo usermod -aG " + facts.group + " $USER, then log out and in again"
            : std::string{};
    if (facts.supplyBridge) {
        const std::string rule =
            facts.udevRuleInstalled
                ? " The package's udev rule gives the user at the desktop access to the "
                  "supply's bridge: unplug the bridge and plug it in again"
                : " Install the orvane-assistant package, whose udev rule gives the user at the "
                  "desktop access to the supply's bridge, then unplug the bridge and plug it in "
                  "again";
        return text + rule + (joinGroup.empty() ? "." : "; or: " + joinGroup + ".");
    }
    if (!joinGroup.empty()) {
        return text + " Serial ports belong to the group " + facts.group + ": " + joinGroup + ".";
    }
    return text + " Ask the administrator for access" +
           (facts.group.empty() ? std::string{}
                                : " (the port belongs to the group " + facts.group + ")") +
           ".";
}

// A pseudo-terminal refused with no holder in sight: the usual cause is a program killed before
// it could clear its exclusive mark, which only the closing of the pseudo-terminal's near side
// (its maker) takes away.
std::string DescribeStaleMark(const OpenFailureFacts& facts) {
    const std::string wayOut =
        "a pseudo-terminal keeps that mark until the program that made the pseudo-terminal "
        "closes its side: restart that program (the simulated supply: give it the control line "
        "replug, which makes a new port, or restart it).";
    if (facts.everyProcessSeen) {
        return facts.path +
               ": no program holds it, but it is still marked for exclusive use by a program "
               "that ended without releasing it; " +
               wayOut;
    }
    return facts.path +
           ": no program of this user holds it. Either a program of another user does, or it "
           "is still marked for exclusive use by a program that ended without releasing it; " +
           wayOut;
}

} // namespace

// The kernel keeps only the first 15 characters of a program's name; a name cut there is
// completed from the program's path on its command line, where that path starts with it.
std::string ProcessName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string name = FirstLine(dir + "/comm");
    constexpr std::size_t kNameLimit = 15;
    if (name.size() != kNameLimit) {
        return name;
    }
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string first;
    if (std::getline(cmdline, first, '\0')) {
        std::string program = std::filesystem::path(first).filename().string();
        if (program.starts_with(name)) {
            return program;
        }
    }
    return name;
}

std::vector<PortHolder> FindPortHolders(const std::string& path, bool* someHidden) {
    std::vector<PortHolder> holders;
    bool hidden = false;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) {
        return holders;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = ParsePid(entry->d_name);
        if (!pid || *pid == self) {
            continue;
        }
        switch (ProcessHolds(*pid, target.st_rdev)) {
        case Holding::Yes:
            holders.push_back({*pid, ProcessName(*pid)});
            break;
        case Holding::Hidden:
            hidden = true;
            break;
        case Holding::No:
            break;
        }
    }
    ::closedir(proc);
    std::ranges::sort(holders, {}, &PortHolder::pid);
    if (someHidden != nullptr) {
        *someHidden = hidden;
    }
    return holders;
}

OpenFailureFacts ExamineOpenFailure(const std::string& path, SerialOutcome outcome) {
    OpenFailureFacts facts;
    facts.path = path;
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    switch (outcome) {
    case SerialOutcome::NoAccess:
        facts.reason = OpenFailureReason::NoAccess;
        if (exists) {
            facts.group = GroupName(info.st_gid);
            facts.groupNeedsNewLogin =
                !LoginHasGroup(info.st_gid) && UserListedInGroup(info.st_gid);
            facts.supplyBridge = S_ISCHR(info.st_mode) && IsSupplyBridge(info.st_rdev);
            facts.udevRuleInstalled = facts.supplyBridge && UdevRuleInstalled();
        }
        break;
    case SerialOutcome::InUse:
        facts.reason = OpenFailureReason::InUse;
        facts.pseudoTerminal = exists && S_ISCHR(info.st_mode) && IsPseudoTerminal(info.st_rdev);
        {
            bool hidden = true;
            facts.holders = FindPortHolders(path, &hidden);
            // Only root reads every process's descriptors. A user who was refused none may
            // still have missed some: /proc mounted with hidepid leaves them out of its list.
            facts.everyProcessSeen = !hidden && ::geteuid() == 0;
        }
        // A program that keeps a lock file for the port may not hold the device open now.
        if (const auto locker = UucpLockHolder(path);
            locker && std::ranges::none_of(facts.holders, [&](const PortHolder& holder) {
                return holder.pid == *locker;
            })) {
            facts.holders.push_back({*locker, ProcessName(*locker)});
            std::ranges::sort(facts.holders, {}, &PortHolder::pid);
        }
        break;
    case SerialOutcome::NotFound:
        facts.reason = exists ? ReasonForMissing(path, info) : OpenFailureReason::NoDevice;
        break;
    case SerialOutcome::Lost:
        // An unused ttyS slot answers open with EIO: a node without a device behind it.
        facts.reason = OpenFailureReason::NoDevice;
        break;
    case SerialOutcome::Unsupported:
        facts.reason = OpenFailureReason::Refused;
        break;
    default:
        facts.reason = OpenFailureReason::Other;
        break;
    }
    return facts;
}

std::string DescribeOpenFailure(const OpenFailureFacts& facts) {
    switch (facts.reason) {
    case OpenFailureReason::NoAccess:
        return DescribeNoAccess(facts);
    case OpenFailureReason::InUse: {
        if (facts.holders.empty() && facts.pseudoTerminal) {
            return DescribeStaleMark(facts);
        }
        if (facts.holders.empty()) {
            return facts.path + ": held by another program (of another user, or hidden from "
                                "this one).";
        }
        std::string text = facts.path + ": held by another program: ";
        for (std::size_t i = 0; i < facts.holders.size(); ++i) {
            const PortHolder& holder = facts.holders[i];
            text += (i == 0 ? "" : ", ") + (holder.name.empty() ? "?" : holder.name) + " (pid " +
                    std::to_string(holder.pid) + ")";
        }
        return text + ".";
    }
    case OpenFailureReason::NoDevice:
        return facts.path + ": no such device.";
    case OpenFailureReason::NotSerial:
        return facts.path + ": not a serial device.";
    case OpenFailureReason::Refused:
        return facts.path + ": the device refused the line settings.";
    case OpenFailureReason::Other:
        break;
    }
    return facts.path + ": could not be opened.";
}

std::string ExplainOpenFailure(const std::string& path, SerialOutcome outcome) {
    return DescribeOpenFailure(ExamineOpenFailure(path, outcome));
}
