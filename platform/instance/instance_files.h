#pragma once

// The single-instance lock and socket on the file system, without Qt: where they
// live, what they are called, how the lock is taken and given back, and how a
// second start knocks on the first one's door.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::instance {

// A real directory (not a link) owned by this user that nobody else may enter.
bool IsPrivateDirectory(const std::string& path);

// $XDG_RUNTIME_DIR when it is private. Otherwise the first private one of
// <tmp>/orvane-assistant-<uid>, then .1 to .7 after it, created where missing,
// so every start of this user agrees on it while a name planted by someone
// else is passed over. When all are taken, <cacheDir>/orvane-assistant: the
// user's own cache directory, where no other user can take the name, so starts
// still agree. Only when that is unusable too, a fresh private one from
// mkdtemp. Empty only when not even that can be made.
std::string RuntimeDirectory(const char* xdgRuntimeDir, const std::string& tmpDir,
                             const std::string& cacheDir = {});

// Part of the lock's name that tells one logon from another: logind's session
// id where there is one, else the display, else empty (one per user). Written
// so that it is a safe file name.
std::string LogonKeyFrom(const std::optional<std::string>& session, const char* waylandDisplay,
                         const char* x11Display);
// logind's session of this process, if it runs in one.
std::optional<std::string> LogindSession();
// The key of this process's logon.
std::string LogonKey();

// The lock: a file held with flock(), so the kernel drops it when the process
// dies. Whoever holds it removes the file, and the socket beside it, before
// letting go, so nothing is left after a normal close; a start that locked the
// file a closing copy had just removed sees that and tries again.
class InstanceLock {
public:
    enum class Outcome { Acquired, HeldElsewhere, Failed };

    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    Outcome TryAcquire(const std::string& path);
    bool Held() const { return m_fd >= 0; }
    // Removes socketPath when the lock is released; only the holder may.
    void RemoveOnRelease(const std::string& socketPath) { m_socketPath = socketPath; }
    void Release();

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_socketPath;
};

// What a second start sends, and how long it keeps knocking.
inline constexpr std::string_view kActivateLine = "activate\n";
inline constexpr std::chrono::milliseconds kKnockTimeout{1000};

enum class Knock { Delivered, NoListener, TimedOut };
// Connects without blocking, sends kActivateLine and waits for the first copy
// to hang up after reading it (Delivered). A full backlog, a listener that
// does not take the call, and a call hung up on before its line was read (the
// first copy pushes callers out when it is short of room for them) are tried
// again until the deadline. TimedOut also when the line waits unread in a call
// the first copy has not taken yet: it reads it when it gets round to it.
Knock SendActivation(const std::string& socketPath, std::chrono::steady_clock::time_point deadline);

// Takes the lock at lockPath, or else knocks at socketPath. A holder that
// does not listen yet (starting) or any more (closing) is given until the
// deadline to do one or the other. first is false for a second start, which
// ends quietly whether its knock was heard or timed out; first without a held
// lock means no lock could be had at all.
struct Claim {
    bool first = true;
    InstanceLock lock;
};
Claim ClaimInstance(const std::string& lockPath, const std::string& socketPath,
                    std::chrono::steady_clock::time_point deadline);

// Cuts what one client sends into lines; the only line with a meaning is
// "activate". A client that sends more than a short line without an end is
// not speaking this protocol and is dropped.
class InstanceMessageReader {
public:
    enum class Verdict { Wait, Activate, Drop };
    static constexpr std::size_t kMaxLine = 32;

    Verdict Feed(std::string_view bytes);
    std::size_t Buffered() const { return m_line.size(); }

private:
    std::string m_line;
};

} // namespace orvane::instance
