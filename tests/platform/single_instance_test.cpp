#include "platform/instance/instance_files.h"
#include "platform/ui/single_instance.h"
#include "tests/platform/qt_test_app.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using orvane::ui::SingleInstance;
namespace instance = orvane::instance;

constexpr int kWaitMs = 5000;

// A raw caller of the instance socket, as another process of this user would be. It
// does not block: a full backlog is tried again while this thread's loop serves it.
int ConnectRaw(const QString& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    int connected = -1;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                connected = fd;
                return true;
            }
            ::close(fd);
            return false;
        },
        kWaitMs));
    return connected;
}

// The lock is per open file, so two instances in one process meet as two starts would.
class SingleInstanceInProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ::chmod(m_dir.path().toLocal8Bit().constData(), 0700);
        m_saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_saved); }

    QString FilePath(const char* suffix) const {
        const std::string key = instance::LogonKey();
        return QDir(m_dir.path())
            .filePath(
                QStringLiteral("probe_lock") +
                (key.empty() ? QString() : QStringLiteral("-") + QString::fromStdString(key)) +
                QLatin1String(suffix));
    }
    QStringList Entries() const {
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_dir;
    QByteArray m_saved;
};

TEST_F(SingleInstanceInProcess, SecondStartAsksTheFirstToComeForward) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    {
        SingleInstance second(QStringLiteral("probe_lock"));
        EXPECT_EQ(second.role(), SingleInstance::Role::Second);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));

    // Another name is another lock: an unrelated program is not taken for an instance.
    SingleInstance other(QStringLiteral("other_lock"));
    EXPECT_EQ(other.role(), SingleInstance::Role::First);
}

TEST_F(SingleInstanceInProcess, LockAndSocketAreThisUsersAlone) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    for (const char* suffix : {".lock", ".socket"}) {
        SCOPED_TRACE(suffix);
        struct stat info {};
        ASSERT_EQ(::stat(FilePath(suffix).toLocal8Bit().constData(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0077, 0U);
    }
}

TEST_F(SingleInstanceInProcess, AClosedInstanceLeavesNothingAndTheNextStartIsFirst) {
    {
        SingleInstance first(QStringLiteral("probe_lock"));
        ASSERT_EQ(first.role(), SingleInstance::Role::First);
        ASSERT_EQ(Entries().size(), 2);
    }
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(u' ').toStdString();

    SingleInstance next(QStringLiteral("probe_lock"));
    EXPECT_EQ(next.role(), SingleInstance::Role::First);
    QSignalSpy activations(&next, &SingleInstance::activationRequested);
    { SingleInstance second(QStringLiteral("probe_lock")); }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));
}

// A socket file left by a killed instance (no clean-up) must not block the next start.
TEST_F(SingleInstanceInProcess, ASocketFileOfADeadInstanceIsReplaced) {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = FilePath(".socket").toLocal8Bit();
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    { SingleInstance second(QStringLiteral("probe_lock")); }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));
}

// Collects Qt's warnings for as long as it lives.
class WarningLog {
public:
    WarningLog() {
        s_messages.clear();
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { s_messages << text; });
    }
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    static QStringList Messages() { return s_messages; }

private:
    static inline QStringList s_messages;
    QtMessageHandler m_previous;
};

TEST_F(SingleInstanceInProcess, SecondStartsLeaveTheFirstSilent) {
    WarningLog log;
    SingleInstance first(QStringLiteral("probe_lock"));
    for (int i = 0; i < 3; ++i) {
        SingleInstance second(QStringLiteral("probe_lock"));
        ASSERT_EQ(second.role(), SingleInstance::Role::Second);
    }
    // A plain event loop, as the program runs, with a few rounds after the last
    // caller is served: a closed caller's descriptor still watched shows there.
    QEventLoop loop;
    int seen = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, &loop, [&] {
        if (++seen == 3) {
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
        }
    });
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(WarningLog::Messages().isEmpty())
        << WarningLog::Messages().join(u'\n').toStdString();
}

TEST_F(SingleInstanceInProcess, ACallerThatSaysNothingIsDroppedAndOthersStillGetThrough) {
    SingleInstance first(QStringLiteral("probe_lock"));
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) {
        const int fd = ConnectRaw(FilePath(".socket"));
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    { SingleInstance second(QStringLiteral("probe_lock")); }
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));

    // Every idle caller is hung up on: its read sees the end.
    for (const int fd : idle) {
        char byte = 0;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ::recv(fd, &byte, 1, 0) == 0; }, kWaitMs));
        ::close(fd);
    }
    // A caller that talks nonsense without a line end is dropped too.
    const int chatty = ConnectRaw(FilePath(".socket"));
    const std::string junk(200, 'x');
    ASSERT_EQ(::send(chatty, junk.data(), junk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(junk.size()));
    char byte = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::recv(chatty, &byte, 1, 0) == 0; }, kWaitMs));
    ::close(chatty);
    EXPECT_EQ(activations.count(), 1);
}

TEST_F(SingleInstanceInProcess, OutOfDescriptorsTheFirstWaitsInsteadOfSpinning) {
    SingleInstance first(QStringLiteral("probe_lock"));
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill the table up to a low limit, then free one descriptor for the caller.
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        filler.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    const int caller = ConnectRaw(FilePath(".socket"));
    ASSERT_GE(caller, 0);
    ASSERT_EQ(::send(caller, instance::kActivateLine.data(), instance::kActivateLine.size(),
                     MSG_NOSIGNAL),
              static_cast<ssize_t>(instance::kActivateLine.size()));

    // A second of a queued caller that cannot be accepted: a retry now and then,
    // not thousands.
    QTest::qWait(1000);
    const int failures = first.acceptFailures();
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 10);

    for (const int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // With descriptors back, the waiting caller is heard.
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));
    ::close(caller);
}

// A second start held off between its connect and its line, until callers have filled every
// slot: when the next caller pushes it out, the line it has said by then is still heard.
TEST_F(SingleInstanceInProcess, ALineSaidBeforeTheCallerIsPushedOutIsHeard) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    const QString socketPath = FilePath(".socket");
    std::vector<int> callers{ConnectRaw(socketPath)};
    for (std::size_t i = 1; i < SingleInstance::kMaxClients; ++i) {
        callers.push_back(ConnectRaw(socketPath));
    }
    // Every slot taken by a caller that has said nothing yet.
    QTest::qWait(100);
    const std::string_view line = instance::kActivateLine;
    ASSERT_EQ(::send(callers.front(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    // The next caller comes before the line is read: the first, oldest, makes room for it.
    callers.push_back(ConnectRaw(socketPath));
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));
    for (const int fd : callers) {
        ::close(fd);
    }
}

// A runaway script of this user calling the socket without end: the window's loop keeps
// turning, nothing is kept per caller once it is gone, and a real second start still
// gets through.
TEST_F(SingleInstanceInProcess, AFloodOfCallersNeitherStallsTheLoopNorPilesUp) {
    SingleInstance first(QStringLiteral("probe_lock"));
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    const std::string socketPath = FilePath(".socket").toStdString();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    std::atomic<bool> flooding{true};
    std::atomic<int> calls{0};
    std::thread flooder([&] {
        const std::string junk(16, 'x');
        while (flooding) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                static_cast<void>(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL));
                ++calls;
            }
            ::close(fd);
        }
    });
    std::atomic<bool> knocked{false};
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        knocked = instance::SendActivation(socketPath, std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(kWaitMs)) ==
                  instance::Knock::Delivered;
        secondDone = true;
    });

    // Objects the event loop keeps, such as timers: one left behind per caller would pile up.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const qsizetype objectsBefore = dispatcher->children().size();
    qsizetype objectsMost = objectsBefore;
    QElapsedTimer sinceBeat;
    qint64 longestGap = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceBeat.restart());
        objectsMost = std::max(objectsMost, dispatcher->children().size());
    });
    sinceBeat.start();
    heartbeat.start(10);
    QTest::qWait(2000);
    heartbeat.stop();
    flooding = false;
    flooder.join();
    // A knock counts once the first has hung up after reading it, which takes a turn of its loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return secondDone.load(); }, kWaitMs));
    second.join();

    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(knocked);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, kWaitMs));
    EXPECT_LE(objectsMost, objectsBefore + 2) << calls.load() << " calls";
    // The loop took its turns all along; a stall would show as a gap of seconds.
    EXPECT_LT(longestGap, 1000) << calls.load() << " calls";
}

// A first copy short of room pushes the oldest caller out after a last read: a second start
// that had not said its line by then, or whose line came just after that read, is hung up on
// unheard. A listener here does that to the first call, whichever came first, and reads the
// next: the second start must call again, and is heard.
TEST(SendActivation, ACallHungUpOnBeforeItsLineIsReadIsMadeAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string socketPath = dir.path().toStdString() + "/probe.socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The next call, or -1 when none comes.
    const auto nextCall = [listener] {
        pollfd calling{listener, POLLIN, 0};
        return ::poll(&calling, 1, kWaitMs) == 1
                   ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                   : -1;
    };

    auto knock = std::async(std::launch::async, [&socketPath] {
        return instance::SendActivation(socketPath, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(kWaitMs));
    });
    const int pushedOut = nextCall();
    ASSERT_GE(pushedOut, 0);
    ::close(pushedOut);
    const int again = nextCall();
    if (again < 0) {
        // 0: it took the first call for heard; 2: it gave up.
        FAIL() << "no second call; the knock ended as " << static_cast<int>(knock.get());
    }
    std::string line(instance::kActivateLine.size(), '\0');
    pollfd said{again, POLLIN, 0};
    ASSERT_EQ(::poll(&said, 1, kWaitMs), 1);
    // Sent in one piece, the line arrives in one.
    EXPECT_EQ(::recv(again, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(line, instance::kActivateLine);
    ::close(again);
    EXPECT_EQ(knock.get(), instance::Knock::Delivered);
    ::close(listener);
}

// Fallback directories when $XDG_RUNTIME_DIR is not usable: whatever is planted at
// the usual name, the program ends up in a private directory of its own, and every
// start agrees on which.
class FallbackDirectory : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_usual = m_tmp.path().toStdString() + "/orvane-assistant-" + std::to_string(::geteuid());
    }

    static void ExpectPrivate(const std::string& path) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
        EXPECT_EQ(info.st_uid, ::geteuid()) << path;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
    }

    QTemporaryDir m_tmp;
    std::string m_usual;
};

TEST_F(FallbackDirectory, APlantedNameIsPassedOverForAPrivateOne) {
    struct Plant {
        const char* what;
        std::function<bool(const std::string&)> make;
    };
    const std::string elsewhere = m_tmp.path().toStdString() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::vector<Plant> plants = {
        {"link to a private directory",
         [&](const std::string& p) { return ::symlink(elsewhere.c_str(), p.c_str()) == 0; }},
        {"dangling link",
         [&](const std::string& p) { return ::symlink("/nonexistent", p.c_str()) == 0; }},
        {"directory others may enter",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0755) == 0 && ::chmod(p.c_str(), 0755) == 0;
         }},
        {"directory others may write",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0777) == 0;
         }},
        {"plain file",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"another user's directory",
         [](const std::string& p) {
             return ::geteuid() == 0 && ::mkdir(p.c_str(), 0700) == 0 &&
                    ::chown(p.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        if (!plant.make(m_usual)) {
            ASSERT_EQ(::geteuid() != 0, std::string(plant.what) == "another user's directory")
                << "could not plant";
            continue; // only root can give a directory away
        }
        for (const char* runtime : {static_cast<const char*>(nullptr), "", "/nonexistent"}) {
            const std::string chosen =
                instance::RuntimeDirectory(runtime, m_tmp.path().toStdString());
            EXPECT_EQ(chosen, m_usual + ".1");
            ExpectPrivate(chosen);
        }
        EXPECT_EQ(instance::RuntimeDirectory(nullptr, m_tmp.path().toStdString()), m_usual + ".1");
        QDir(QString::fromStdString(m_usual + ".1")).removeRecursively();
        ::chmod(m_usual.c_str(), 0700);
        if (::unlink(m_usual.c_str()) != 0) {
            ASSERT_EQ(::rmdir(m_usual.c_str()), 0);
        }
    }
    // The plants led nowhere: the link's target was never used.
    EXPECT_TRUE(QDir(QString::fromStdString(elsewhere)).isEmpty());
}

// Every name under the temporary directory taken, as another user can take them all:
// every start still agrees on one place, in the user's own cache directory.
TEST_F(FallbackDirectory, WithEveryNameTakenTheUsersCacheIsUsedThenAFreshOne) {
    ASSERT_EQ(::symlink("/nonexistent", m_usual.c_str()), 0);
    for (int i = 1; i <= 7; ++i) {
        ASSERT_EQ(::symlink("/nonexistent", (m_usual + "." + std::to_string(i)).c_str()), 0);
    }
    const std::string tmp = m_tmp.path().toStdString();
    const std::string cache = tmp + "/home/.cache"; // its parent exists, it does not yet
    ASSERT_EQ(::mkdir((tmp + "/home").c_str(), 0700), 0);
    const std::string own = cache + "/orvane-assistant";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(instance::RuntimeDirectory(nullptr, tmp, cache), own);
        ExpectPrivate(own);
    }

    // With that unusable too, a fresh private one.
    ASSERT_EQ(::rmdir(own.c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", own.c_str()), 0);
    for (const std::string& cacheDir : {cache, std::string()}) {
        const std::string chosen = instance::RuntimeDirectory(nullptr, tmp, cacheDir);
        ASSERT_FALSE(chosen.empty());
        EXPECT_EQ(chosen.rfind(m_usual + ".", 0), 0u) << chosen;
        ExpectPrivate(chosen);
    }
}

TEST_F(FallbackDirectory, APrivateRuntimeDirectoryIsUsedAsItIs) {
    const std::string runtime = m_tmp.path().toStdString() + "/runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(instance::RuntimeDirectory(runtime.c_str(), m_tmp.path().toStdString()), runtime);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(m_usual)));
}

TEST_F(FallbackDirectory, AClosedInstanceTakesTheFallbackDirectoryAlongWhenEmpty) {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            SingleInstance first(QStringLiteral("probe_lock"));
            ASSERT_EQ(first.role(), SingleInstance::Role::First);
            ExpectPrivate(m_usual);
            EXPECT_EQ(
                QDir(QString::fromStdString(m_usual)).entryList(QDir::System | QDir::Files).size(),
                2);
        }
        EXPECT_TRUE(QDir(m_tmp.path()).isEmpty());
    }
    // A copy of another logon keeps it while it runs.
    qputenv("DISPLAY", ":other");
    SingleInstance other(QStringLiteral("probe_lock"));
    qputenv("DISPLAY", ":mine");
    { SingleInstance mine(QStringLiteral("probe_lock")); }
    EXPECT_FALSE(QDir(QString::fromStdString(m_usual)).isEmpty());
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("TMPDIR", savedTmp);
    qputenv("DISPLAY", savedDisplay);
}

TEST(LogonKey, SessionFirstThenDisplayAsASafeFileName) {
    struct Case {
        std::optional<std::string> session;
        const char* wayland;
        const char* x11;
        std::string key;
    };
    const std::string longDisplay(200, 'x');
    const Case cases[] = {
        {"3", nullptr, ":0", "s3"},
        {"c2", "wayland-0", ":1", "sc2"},
        {std::nullopt, "wayland-0", ":0", "dwayland-0"},
        {std::nullopt, "", ":0", "d%3A0"},
        {std::nullopt, nullptr, "_0", "d_0"},
        {std::nullopt, nullptr, "localhost:10.0", "dlocalhost%3A10.0"},
        {std::nullopt, nullptr, "../x/y", "d..%2Fx%2Fy"},
        {std::string(), nullptr, nullptr, ""},
        {std::nullopt, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(instance::LogonKeyFrom(c.session, c.wayland, c.x11), c.key);
    }
    // A long display name becomes a short digest, still one per name.
    const std::string a = instance::LogonKeyFrom(std::nullopt, nullptr, longDisplay.c_str());
    const std::string b =
        instance::LogonKeyFrom(std::nullopt, nullptr, (longDisplay + "y").c_str());
    EXPECT_LE(a.size(), 48u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('/'), std::string::npos);
}

// Copies starting and closing at the same moment: the lock file is removed by whoever
// holds it, so a start may lock a file that is no longer there. Never two holders.
TEST(InstanceLock, StartsRacingClosesNeverHoldItTwice) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString() + "/race.lock";
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> acquired{0};
    const auto contender = [&] {
        for (int i = 0; i < 3000; ++i) {
            instance::InstanceLock lock;
            if (lock.TryAcquire(path) == instance::InstanceLock::Outcome::Acquired) {
                if (holders.fetch_add(1) != 0) {
                    overlaps.fetch_add(1);
                }
                acquired.fetch_add(1);
                std::this_thread::yield();
                holders.fetch_sub(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(contender);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
}

TEST(InstanceMessageReader, OnlyAWholeActivateLineCountsAndLongJunkIsDropped) {
    using Verdict = instance::InstanceMessageReader::Verdict;
    struct Case {
        std::vector<std::string_view> chunks;
        Verdict verdict;
    };
    const std::string longLine(instance::InstanceMessageReader::kMaxLine + 1, 'a');
    const Case cases[] = {
        {{"activate\n"}, Verdict::Activate},
        {{"act", "iv", "ate", "\n"}, Verdict::Activate},
        {{"hello\nactivate\n"}, Verdict::Activate},
        {{"activate"}, Verdict::Wait},
        {{"activated\n"}, Verdict::Wait},
        {{"xactivate\n"}, Verdict::Wait},
        {{longLine}, Verdict::Drop},
        {{std::string_view(longLine).substr(1), "\n", "activate\n"}, Verdict::Activate},
    };
    for (const Case& c : cases) {
        instance::InstanceMessageReader reader;
        Verdict verdict = Verdict::Wait;
        for (const std::string_view chunk : c.chunks) {
            verdict = reader.Feed(chunk);
            if (verdict != Verdict::Wait) {
                break;
            }
        }
        EXPECT_EQ(verdict, c.verdict) << c.chunks.front();
        EXPECT_LE(reader.Buffered(), instance::InstanceMessageReader::kMaxLine);
    }
}

} // namespace
