/*
 * Checks how a refused open of a serial port becomes facts and then a message for the user. A
 * table gives hand-made facts to DescribeOpenFailure and compares the full text. Other tests make
 * real opens fail on scratch files, /dev/null and pseudo-terminals, then hand the path and outcome
 * to ExamineOpenFailure, which reads the state of the system at that moment. A port is therefore
 * held, or its mode changed, before the open, and stays so until the facts are read. The tests of
 * holders and lock files run real child processes, which are ended and reaped before the results
 * or the scratch files are done with.
 */
#include "platform/serial/open_failure.h"
#include "platform/serial/pty_pair.h"
#include "tests/faults/fault_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of the message table. The name becomes part of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct DescribeCase {
    const char* name;
    OpenFailureFacts facts;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure,
// instead of the raw bytes of the struct.
void PrintTo(const DescribeCase& c, std::ostream* out) {
    *out << c.name;
}

// Sets only the path and the reason; the other facts keep their defaults, so a row shows just what
// differs from them.
OpenFailureFacts Facts(OpenFailureReason reason) {
    OpenFailureFacts facts;
    facts.path = "/dev/ttyUSB0";
    facts.reason = reason;
    return facts;
}

// The three flags are easy to swap at the call: new login needed, port is the supply's bridge,
// rule installed. For example ("dialout", false, true, false) is a bridge on a machine without the
// rule.
OpenFailureFacts NoAccess(std::string group, bool newLogin, bool bridge, bool rule) {
    OpenFailureFacts facts = Facts(OpenFailureReason::NoAccess);
    facts.group = std::move(group);
    facts.groupNeedsNewLogin = newLogin;
    facts.supplyBridge = bridge;
    facts.udevRuleInstalled = rule;
    return facts;
}

// An empty list is a case of its own: the port is in use, but no holder could be found.
OpenFailureFacts HeldBy(std::vector<PortHolder> holders) {
    OpenFailureFacts facts = Facts(OpenFailureReason::InUse);
    facts.holders = std::move(holders);
    return facts;
}

// A pseudo-terminal refused while /proc shows no holder, with every process seen or not.
OpenFailureFacts MarkedPseudoTerminal(bool everyProcessSeen) {
    OpenFailureFacts facts = HeldBy({});
    // Replaces the path that Facts() set, since the advice for this case applies to
    // pseudo-terminals only.
    facts.path = "/dev/pts/5";
    facts.pseudoTerminal = true;
    // Decides how much the message may claim: "no program holds it" when every process was seen,
    // otherwise only "no program of this user holds it".
    facts.everyProcessSeen = everyProcessSeen;
    return facts;
}

class DescribeOpenFailureTest : public testing::TestWithParam<DescribeCase> {};

// The whole text is compared, so any change of wording must be made in the matching row too.
TEST_P(DescribeOpenFailureTest, NamesThePortTheReasonAndTheFix) {
    EXPECT_EQ(DescribeOpenFailure(GetParam().facts), GetParam().text);
}

// The dialout rows vary the flags to pick each form of advice: join the group, log in again,
// install the package, or replug the bridge. In HeldByTwo the second holder has an empty name,
// which must appear as "?" while its pid is still given. The lambda at the end names each
// generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DescribeOpenFailureTest,
    testing::Values(
        DescribeCase{"DialoutGroup", NoAccess("dialout", false, false, false),
                     "/dev/ttyUSB0: permission denied. Serial ports belong to the group dialout: "
                     "sudo usermod -aG dialout $USER, then log out and in again."},
        DescribeCase{"GroupJoinedAfterLogin", NoAccess("dialout", true, false, false),
                     "/dev/ttyUSB0: permission denied. You were added to the group dialout after "
                     "this login started: log out and in again."},
        DescribeCase{"BridgeWithoutTheRule", NoAccess("dialout", false, true, false),
                     "/dev/ttyUSB0: permission denied. Install the orvane-assistant package, whose "
                     "udev rule gives the user at the desktop access to the supply's bridge, then "
                     "unplug the bridge and plug it in again; or: sudo usermod -aG dialout $USER, "
                     "then log out and in again."},
        DescribeCase{"BridgeWithTheRule", NoAccess("dialout", false, true, true),
                     "/dev/ttyUSB0: permission denied. The package's udev rule gives the user at "
                     "the desktop access to the supply's bridge: unplug the bridge and plug it in "
                     "again; or: sudo usermod -aG dialout $USER, then log out and in again."},
        // Joining tty would open every terminal of the machine, so it is not suggested.
        DescribeCase{"OtherGroup", NoAccess("tty", false, false, false),
                     "/dev/ttyUSB0: permission denied. Ask the administrator for access (the port "
                     "belongs to the group tty)."},
        DescribeCase{"HeldByTwo", HeldBy({{412, "minicom"}, {977, ""}}),
                     "/dev/ttyUSB0: held by another program: minicom (pid 412), ? (pid 977)."},
        DescribeCase{"HeldByNoneVisible", HeldBy({}),
                     "/dev/ttyUSB0: held by another program (of another user, or hidden from this "
                     "one)."},
        // A holder killed before it could clear its exclusive mark is named nowhere.
        DescribeCase{"PseudoTerminalMarkedByAnEndedProgram", MarkedPseudoTerminal(true),
                     "/dev/pts/5: no program holds it, but it is still marked for exclusive use "
                     "by a program that ended without releasing it; a pseudo-terminal keeps that "
                     "mark until the program that made the pseudo-terminal closes its side: "
                     "restart that program (the simulated supply: give it the control line "
                     "replug, which makes a new port, or restart it)."},
        DescribeCase{"PseudoTerminalMarkedWithOthersHidden", MarkedPseudoTerminal(false),
                     "/dev/pts/5: no program of this user holds it. Either a program of another "
                     "user does, or it is still marked for exclusive use by a program that ended "
                     "without releasing it; a pseudo-terminal keeps that mark until the program "
                     "that made the pseudo-terminal closes its side: restart that program (the "
                     "simulated supply: give it the control line replug, which makes a new port, "
                     "or restart it)."},
        DescribeCase{"NoDevice", Facts(OpenFailureReason::NoDevice),
                     "/dev/ttyUSB0: no such device."},
        DescribeCase{"NotSerial", Facts(OpenFailureReason::NotSerial),
                     "/dev/ttyUSB0: not a serial device."},
        DescribeCase{"Refused", Facts(OpenFailureReason::Refused),
                     "/dev/ttyUSB0: the device refused the line settings."}),
    [](const testing::TestParamInfo<DescribeCase>& info) { return info.param.name; });

// The outcome of a real open of path, then what the system shows about it.
OpenFailureFacts OpenAndExamine(const std::string& path) {
    SerialDevice device;
    const SerialOutcome outcome = device.Open(path, 9600);
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. If the open succeeds, the test is marked as failed and the examination
    // still runs.
    EXPECT_NE(outcome, SerialOutcome::Ok) << path;
    return ExamineOpenFailure(path, outcome);
}

TEST(ExamineOpenFailure, PathsThatAreNoSerialPort) {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/open-failure-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/ttyUSB9";
    const std::string file = std::string(dir) + "/file";
    std::FILE* created = std::fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);

    EXPECT_EQ(OpenAndExamine(missing).reason, OpenFailureReason::NoDevice);
    EXPECT_EQ(OpenAndExamine(file).reason, OpenFailureReason::NotSerial);
    // A directory exists, so it must be told apart from a missing path and reported like the plain
    // file.
    EXPECT_EQ(OpenAndExamine(dir).reason, OpenFailureReason::NotSerial);
    // A character device that is not a terminal.
    EXPECT_EQ(OpenAndExamine("/dev/null").reason, OpenFailureReason::NotSerial);
    // No open takes place here: the outcome is passed in, and ExplainOpenFailure must give the
    // text that the table expects for NoDevice.
    EXPECT_EQ(ExplainOpenFailure(missing, SerialOutcome::NotFound), missing + ": no such device.");

    // The file goes first, because rmdir() removes only an empty directory.
    std::remove(file.c_str());
    ::rmdir(dir);
}

TEST(ExamineOpenFailure, NamesTheProgramThatHoldsThePort) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    const auto holder = faults::HoldPort(path, "port-holder");
    ASSERT_TRUE(holder->Started());
    // The holder must have the port before the open below. Otherwise the open could succeed, and
    // the check in OpenAndExamine would fail.
    ASSERT_TRUE(holder->WaitReady());

    const OpenFailureFacts facts = OpenAndExamine(path);
    EXPECT_EQ(facts.reason, OpenFailureReason::InUse);
    // Fatal, because the next lines index the first holder.
    ASSERT_EQ(facts.holders.size(), 1u);
    EXPECT_EQ(facts.holders[0].name, "port-holder");
    EXPECT_EQ(DescribeOpenFailure(facts), path + ": held by another program: port-holder (pid " +
                                              std::to_string(holder->Pid()) + ").");
    // The holder keeps the port until the facts have been read and checked; only then is it let go
    // and its exit awaited.
    holder->Release();
    EXPECT_EQ(holder->Wait(), 0);
}

// The root user is not refused by file modes, so the open and the look at it run in a child
// that has become the unprivileged "nobody" first; where that is impossible the case is skipped.
TEST(ExamineOpenFailure, PermissionDeniedNamesTheGroupOfTheDevice) {
    // The child reports through its exit code, because a GoogleTest failure recorded in a forked
    // process does not reach the parent. A separate code for the failed change of user lets the
    // parent skip the case instead of failing it.
    constexpr int kAsExpected = 0;
    constexpr int kWrongFacts = 1;
    constexpr int kCannotDropPrivileges = 3;
    constexpr uid_t kNobody = 65534;

    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    // Mode 0 takes access from the owner too, so an ordinary user running the test is refused on a
    // terminal of their own.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const group* owner = ::getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    // Copied at once: getgrgid() returns a pointer to static storage that a later lookup may
    // overwrite.
    const std::string groupName = owner->gr_name;

    faults::Child child([&](int, int) {
        // Only root has to change user. The order matters: after setuid() the process may no
        // longer drop its groups or change its group id, so the user id goes last.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            return kCannotDropPrivileges;
        }
        SerialDevice device;
        const OpenFailureFacts facts = ExamineOpenFailure(path, device.Open(path, 9600));
        // Only the start of the message is compared, because the advice after it depends on the
        // group that owns terminals on this machine.
        const bool right = facts.reason == OpenFailureReason::NoAccess &&
                           facts.group == groupName && !facts.supplyBridge &&
                           DescribeOpenFailure(facts).starts_with(path + ": permission denied.");
        return right ? kAsExpected : kWrongFacts;
    });
    const int result = child.Wait();
    if (result == kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot become an unprivileged user to be refused";
    }
    EXPECT_EQ(result, kAsExpected);
}

// A program whose name is longer than the kernel keeps (15 characters) is named in full, as
// the program the user started.
TEST(ExamineOpenFailure, NamesAProgramWithALongNameInFull) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    char dir[] = "/tmp/orvane-holder-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The file name has 30 characters; cut to 15 it would read "a-port-holder-w", so the last
    // check fails if the short kernel name is used.
    const std::string program = std::string(dir) + "/a-port-holder-with-a-long-name";
    // Running a copy gives the process the long name. copy_file() throws if flock is not installed
    // at this path, which fails the test.
    std::filesystem::copy_file("/usr/bin/flock", program);
    // flock holds the port itself (-o: not the command it runs) until the command ends.
    const pid_t child = ::fork();
    // The child leads a process group of its own, so the kill(-child) below ends both flock and
    // its sleep. If the exec fails, _exit() leaves without running the exit handlers inherited
    // from the test program.
    if (child == 0) {
        ::setpgid(0, 0); // so that the command it runs goes with it
        ::execl(program.c_str(), program.c_str(), "-o", path.c_str(), "sleep", "30", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Until flock's own child has let go of the port, both hold it for a moment.
    std::vector<PortHolder> holders;
    // Polls at most 500 times, 10 ms apart, so about 5 seconds, and stops early once flock is the
    // only holder.
    for (int i = 0; i < 500 && !(holders.size() == 1 && holders[0].pid == child); ++i) {
        ::usleep(10'000);
        holders = FindPortHolders(path);
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Cleaned up before the assertions, so that a failed one leaves neither files nor processes
    // behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, child);
    EXPECT_EQ(holders[0].name, "a-port-holder-with-a-long-name");
}

} // namespace

namespace {

// Lock files as the programs that keep them write them, in a scratch lock directory.
TEST(UucpLockHolder, ALiveProcessOtherThanThisOneClaimsThePort) {
    PtyPair pty;
    ASSERT_TRUE(pty.Create());
    const std::string path = pty.SlavePath();
    std::string dir = ::testing::TempDir() + "uucp-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The lock is named after the last part of the path: for /dev/pts/5 it is LCK..5.
    const std::string lock = dir + "/LCK.." + std::filesystem::path(path).filename().string();

    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    // Stays alive in pause() until the SIGKILL at the end, which must come before its waitpid() or
    // that call would block.
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        ::_exit(0);
    }
    // Reaping the child frees its pid, so a lock that names it is stale.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // Ended, and left unreaped until the end of the test: kill() still finds it.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) {
        ::_exit(0);
    }
    siginfo_t ended{};
    // WNOWAIT waits for the exit but leaves the child as a zombie, so the case does not depend on
    // timing.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);

    // The pid right-aligned in ten columns, then a newline: 412 becomes seven spaces, "412" and
    // the newline. With the terminator that is 12 bytes of the 16.
    const auto ascii = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", pid);
        return std::string(text);
    };
    // The four bytes of the number in the byte order of the machine, with no text around them.
    const auto binary = [](pid_t pid) {
        const std::int32_t value = pid;
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    };
    // A live pid counts in either form. The process's own pid is alive too, but must not be
    // reported as a foreign claim on the port.
    const struct {
        const char* name;
        std::optional<std::string> content; // nothing: no lock file
        std::optional<pid_t> holder;
    } cases[] = {
        {"HDB form, live", ascii(live), live},
        {"binary form, live", binary(live), live},
        {"stale", ascii(dead), std::nullopt},
        {"ended, not yet reaped", ascii(zombie), std::nullopt},
        {"this process's own", ascii(::getpid()), std::nullopt},
        {"not a pid", std::string("garbage\n"), std::nullopt},
        {"no lock file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous row, so that the row without content really runs with
        // no lock file. On the first pass there is nothing to remove, and the result is ignored.
        std::remove(lock.c_str());
        if (c.content) {
            // The temporary stream is closed at the end of this statement, so the content is on
            // file before UucpLockHolder reads it.
            std::ofstream(lock, std::ios::binary) << *c.content;
        }
        EXPECT_EQ(UucpLockHolder(path, dir), c.holder);
    }

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
    std::filesystem::remove_all(dir);
}

} // namespace
