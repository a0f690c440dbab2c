/*
 * Checks how the list of offered ports is built. PrependExtraPorts joins the ports of the command
 * line and the environment value into one colon-separated string; BuildPortList takes such a
 * string and puts its existing paths first, in the given order, followed by the system devices
 * sorted by NaturalLess. A path is listed once, at its first place. Where an extra path has to
 * exist, the tests use plain files in a scratch directory.
 */
#include "link/ports/port_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(CommandLinePorts, GoBeforeThoseOfTheEnvironment) {
    struct Case {
        std::vector<std::string> ports;
        const char* env;
        const char* joined;
    };
    // A null and an empty environment value both add nothing, not even a trailing colon. With no
    // ports at all the result is an empty string.
    const Case cases[] = {
        {{"/dev/pts/5", "/dev/ttyUSB0"}, nullptr, "/dev/pts/5:/dev/ttyUSB0"},
        {{"/dev/pts/5"}, "/dev/pts/7:/dev/pts/8", "/dev/pts/5:/dev/pts/7:/dev/pts/8"},
        {{"/dev/pts/5"}, "", "/dev/pts/5"},
        {{}, "/dev/pts/7", "/dev/pts/7"},
        {{}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(PrependExtraPorts(c.ports, c.env), c.joined);
    }
}

TEST(NaturalOrder, DigitRunsCompareByValue) {
    struct Case {
        const char* left;
        const char* right;
        bool less;
    };
    // ttyUSB2 goes before ttyUSB10 because 2 is less than 10, though "1" sorts before "2" as text.
    // Leading zeros only break a tie: 01 goes before 1, but tty1x goes before tty01y because the
    // later x and y decide first. The last row has digit runs too long for a 64-bit integer. Equal
    // names must give false, as sorting needs a strict order.
    const Case cases[] = {
        {"/dev/ttyUSB2", "/dev/ttyUSB10", true},
        {"/dev/ttyUSB10", "/dev/ttyUSB2", false},
        {"/dev/ttyACM9", "/dev/ttyUSB0", true},
        {"/dev/ttyS1", "/dev/ttyS1", false},
        {"/dev/ttyS", "/dev/ttyS0", true},
        {"/dev/ttyS0", "/dev/ttyS", false},
        {"/dev/tty01", "/dev/tty1", true},
        {"/dev/tty1", "/dev/tty01", false},
        {"/dev/tty1x", "/dev/tty01y", true},
        {"a99999999999999999999", "a100000000000000000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " < " + c.right);
        EXPECT_EQ(NaturalLess(c.left, c.right), c.less);
    }
}

TEST(NaturalOrder, SortsDevicesWhateverTheirInputOrder) {
    const std::vector<std::string> expected = {"/dev/ttyACM0", "/dev/ttyS0",    "/dev/ttyS4",
                                               "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyUSB11"};
    auto shuffled = expected;
    std::ranges::reverse(shuffled);
    // Reversing and then swapping gives ttyUSB11, ttyS0, ttyUSB2, ttyS4, ttyUSB10, ttyACM0:
    // neither sorted nor exactly backwards.
    std::swap(shuffled[1], shuffled[4]);
    std::vector<SerialDeviceInfo> devices;
    for (const auto& path : shuffled) {
        devices.push_back({path, {}});
    }
    EXPECT_EQ(BuildPortList(nullptr, devices), expected);
}

// Gives each test a scratch directory named after it, so that files left by one cannot make a path
// exist in another.
class ExtraPorts : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("orvane_ports_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Opening the temporary stream creates an empty file, which is enough for the path to count as
    // existing.
    std::string MakeFile(const char* name) const {
        const auto path = m_dir / name;
        std::ofstream{path};
        return path.string();
    }
    std::string Missing(const char* name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

TEST_F(ExtraPorts, ListedFirstInGivenOrderSkippingEmptyAndMissing) {
    const auto sim = MakeFile("sim");
    const auto pair = MakeFile("pair0");
    // Reads ":pair0::gone:sim:" with full paths, so empty entries occur at the start, in the
    // middle and at the end, next to one path that does not exist.
    const auto env = ":" + pair + "::" + Missing("gone") + ":" + sim + ":";
    const std::vector<SerialDeviceInfo> devices = {{"/dev/ttyUSB1", {}}, {"/dev/ttyS0", {}}};
    const std::vector<std::string> expected = {pair, sim, "/dev/ttyS0", "/dev/ttyUSB1"};
    EXPECT_EQ(BuildPortList(env.c_str(), devices), expected);
}

TEST_F(ExtraPorts, PathNamedTwiceOrAlsoASystemDeviceIsListedOnce) {
    const auto sim = MakeFile("sim");
    const auto env = sim + ":" + sim;
    // The extra port is also a system device here; it must keep its place at the front and not
    // come again after ttyUSB0.
    const std::vector<SerialDeviceInfo> devices = {{"/dev/ttyUSB0", {}}, {sim, {}}};
    const std::vector<std::string> expected = {sim, "/dev/ttyUSB0"};
    EXPECT_EQ(BuildPortList(env.c_str(), devices), expected);
}

TEST_F(ExtraPorts, EmptyOrUnsetLeavesOnlySystemDevices) {
    const std::vector<SerialDeviceInfo> devices = {{"/dev/ttyACM0", {}}};
    const std::vector<std::string> expected = {"/dev/ttyACM0"};
    EXPECT_EQ(BuildPortList(nullptr, devices), expected);
    EXPECT_EQ(BuildPortList("", devices), expected);
    // Separators alone hold only empty entries, so this equals an unset value.
    EXPECT_EQ(BuildPortList(":::", devices), expected);
    EXPECT_TRUE(BuildPortList(Missing("gone").c_str(), {}).empty());
}

} // namespace
} // namespace orvane
