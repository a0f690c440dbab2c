/*
 * Drives a SerialDevice on the slave end of a pseudo-terminal while the test plays the far end of
 * the line through the master. The tests check the terminal settings after an open, their return
 * on close, how a held port is refused, and what reads and writes report up to a hang-up. Terminal
 * settings and the exclusive flag belong to the line and not to one descriptor, so several tests
 * open a second, plain descriptor to look at them from outside.
 */
#include "platform/serial/pty_pair.h"
#include "platform/serial/serial_device.h"
#include "tests/link/pty_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

using namespace std::chrono_literals;

class SerialDeviceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Create()); }

    // Opens the slave the way another program would, without any claim to exclusive use.
    UniqueFd OpenPlain() const {
        // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process. A
        // failed open yields a UniqueFd that tests false.
        return UniqueFd(::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    }

    PtyPair m_pty;
};

// The number handed to Open and the termios constant that must come back, since the two need not
// be equal as integers.
struct SpeedCase {
    unsigned baud;
    speed_t speed;
};

class SerialDeviceSpeedTest : public SerialDeviceTest,
                              public testing::WithParamInterface<SpeedCase> {};

TEST_P(SerialDeviceSpeedTest, OpensInRaw8N1WithoutFlowControlAtTheSpeed) {
    SerialDevice device;
    ASSERT_EQ(device.Open(m_pty.SlavePath(), GetParam().baud), SerialOutcome::Ok);
    termios t{};
    ASSERT_EQ(::tcgetattr(device.Fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), GetParam().speed);
    EXPECT_EQ(::cfgetispeed(&t), GetParam().speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Any of these flags would alter or swallow input: ICRNL turns 0x0D into 0x0A, ISTRIP clears
    // the top bit, and IXON eats 0x11 and 0x13.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // Non-blocking mode lets a read on a silent line return at once, and close-on-exec keeps the
    // port out of programs started later.
    EXPECT_NE(::fcntl(device.Fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(device.Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

INSTANTIATE_TEST_SUITE_P(OfferedSpeeds, SerialDeviceSpeedTest,
                         testing::Values(SpeedCase{9600, B9600}, SpeedCase{19200, B19200},
                                         SpeedCase{38400, B38400}, SpeedCase{57600, B57600},
                                         SpeedCase{115200, B115200}),
                         [](const testing::TestParamInfo<SpeedCase>& info) {
                             return std::to_string(info.param.baud);
                         });

TEST_F(SerialDeviceTest, SpeedThatIsNotOfferedIsRefusedBeforeOpening) {
    SerialDevice device;
    EXPECT_EQ(device.Open(m_pty.SlavePath(), 12345), SerialOutcome::Unsupported);
    EXPECT_FALSE(device.IsOpen());
}

TEST_F(SerialDeviceTest, CloseRestoresTheSettingsFoundAtOpen) {
    // A descriptor of our own, held throughout, sees the line's settings as they stand.
    const UniqueFd watcher = OpenPlain();
    // The watcher must be opened before the device, because the device's exclusive claim would
    // refuse an unprivileged open afterwards.
    ASSERT_TRUE(watcher);
    termios before{};
    ASSERT_EQ(::tcgetattr(watcher.Get(), &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a new pseudo-terminal starts in canonical mode";

    SerialDevice device;
    ASSERT_EQ(device.Open(m_pty.SlavePath(), 9600), SerialOutcome::Ok);
    termios during{};
    // Read through the watcher, this shows that Open changed the line itself, so the comparison
    // after Close is not met by settings that never moved.
    ASSERT_EQ(::tcgetattr(watcher.Get(), &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    device.Close();

    termios after{};
    ASSERT_EQ(::tcgetattr(watcher.Get(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(SerialDeviceTest, HeldPortIsRefusedToOthers) {
    SerialDevice holder;
    ASSERT_EQ(holder.Open(m_pty.SlavePath(), 9600), SerialOutcome::Ok);

    SerialDevice second;
    // An flock lock belongs to the open file description, so two opens conflict even inside one
    // process.
    EXPECT_EQ(second.Open(m_pty.SlavePath(), 9600), SerialOutcome::InUse);
    EXPECT_FALSE(second.IsOpen());

    // Another program: without privilege TIOCEXCL refuses the open itself; the root user gets
    // past that, and then the lock refuses it, as serial tools that take the lock find.
    const UniqueFd other = OpenPlain();
    if (!other) {
        EXPECT_EQ(errno, EBUSY);
    } else {
        EXPECT_NE(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
}

TEST_F(SerialDeviceTest, ClosedPortIsFreeForOthersAtOnce) {
    SerialDevice device;
    ASSERT_EQ(device.Open(m_pty.SlavePath(), 9600), SerialOutcome::Ok);
    device.Close();
    EXPECT_FALSE(device.IsOpen());

    const UniqueFd other = OpenPlain();
    ASSERT_TRUE(other);
    EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    // The exclusive flag of a pseudo-terminal outlives its descriptors unless it is cleared.
    int exclusive = -1;
    // Needed besides the open above, since a privileged user could open the slave even with the
    // flag still set.
    ASSERT_EQ(::ioctl(other.Get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

// Two pipes keep the processes in step: the child reports on ready once it holds the lock, then
// waits on release until the parent lets it go.
TEST_F(SerialDeviceTest, PortHeldByAnotherProcessIsInUse) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char status = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = ::write(ready[1], &status, 1);
        char ignored;
        // Blocks until the parent closes its write end, which reads as end of file. The child had
        // to close its own copy of that end first, or this read would never return.
        [[maybe_unused]] ssize_t r = ::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char status = 0;
    // The parent has closed its copy of the write end, so a child that dies early gives 0 here
    // instead of a hang.
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');

    SerialDevice device;
    // The child took the lock but did not set the exclusive flag, so this refusal rests on the
    // lock alone.
    EXPECT_EQ(device.Open(m_pty.SlavePath(), 9600), SerialOutcome::InUse);

    ::close(release[1]);
    int childStatus = 0;
    // Waiting for the exit guarantees that the child's descriptor is closed and its lock dropped
    // before the port is opened again.
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    ::close(ready[0]);
    // Once the other program has let go, the port opens.
    EXPECT_EQ(device.Open(m_pty.SlavePath(), 9600), SerialOutcome::Ok);
}

TEST_F(SerialDeviceTest, ReadsAndWritesThroughTheLineAndSeesTheHangUp) {
    SerialDevice device;
    ASSERT_EQ(device.Open(m_pty.SlavePath(), 115200), SerialOutcome::Ok);
    unsigned char buffer[64];
    // Starts at -1 so that the check for 0 proves Read sets the count even when it has nothing to
    // give.
    int count = -1;
    EXPECT_EQ(device.Read(buffer, sizeof buffer, count), SerialOutcome::Retry);
    EXPECT_EQ(count, 0);

    const std::vector<unsigned char> out = {'I', 'S', 'E', 'T', '1', '?', '\n', 0x00, 0xFF};
    ASSERT_EQ(device.WriteAll(out.data(), static_cast<int>(out.size())), SerialOutcome::Ok);
    EXPECT_EQ(pty_test::ReadFor(m_pty.Master(), out.size(), 2s), out);

    // In a cooked terminal 0x03 would raise an interrupt, 0x11 and 0x13 would act as flow control,
    // and the carriage return could become a newline.
    const std::vector<unsigned char> in = {'\r', '\n', 0x03, 0x11, 0x13};
    ASSERT_TRUE(pty_test::WriteAll(m_pty.Master(), in));
    // Bytes written to the master may reach the slave a little later, so the test waits up to 2
    // seconds before the non-blocking read.
    pollfd p{device.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_EQ(device.Read(buffer, sizeof buffer, count), SerialOutcome::Ok);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + count), in) << "raw: nothing translated";

    // Closing the master hangs up the line, which must be told apart from a line that is merely
    // silent: Lost here, Retry above.
    m_pty.CloseMaster();
    EXPECT_EQ(device.Read(buffer, sizeof buffer, count), SerialOutcome::Lost);
    EXPECT_EQ(device.WriteAll(out.data(), static_cast<int>(out.size())), SerialOutcome::Lost);
}

} // namespace
