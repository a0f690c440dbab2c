#include "supply/interrupt.h"

#include "platform/serial/timespec.h"

#include <poll.h>

#include <atomic>
#include <csignal>
#include <ctime>

namespace orvane::supply {
namespace {

// The signals whose default action ends the process and that a program can catch. The ones
// a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP) are left alone: after
// them nothing can be trusted to restore anything.
constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM, SIGUSR1,
                                SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

// Atomic rather than volatile sig_atomic_t: a worker thread (the SCPI server's link) reads it
// while the handler runs on another thread.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");
sigset_t g_caught; // the stop signals this run caught, i.e. not ignored at start

void OnSignal(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
}

} // namespace

void InstallInterruptHandlers() {
    sigemptyset(&g_caught);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    for (const int signal : kStopSignals) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&g_caught, signal);
        sigaction(signal, &action, nullptr);
    }
    sigprocmask(SIG_BLOCK, &g_caught, nullptr);
}

bool Interrupted() {
    return g_signal != 0;
}

// Everything the caller had blocked, minus the stop signals this run catches.
sigset_t InterruptibleMask() {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (const int signal : kStopSignals) {
        if (sigismember(&g_caught, signal) == 1) {
            sigdelset(&mask, signal);
        }
    }
    return mask;
}

int InterruptSignal() {
    return g_signal;
}

bool NoteSignal(int signal) {
    if (sigismember(&g_caught, signal) != 1) {
        return false;
    }
    OnSignal(signal);
    return true;
}

void ForgetSignal() {
    g_signal = 0;
}

void FinishRun() {
    // A signal that came after the last wait is still pending; letting it in notes it.
    sigprocmask(SIG_UNBLOCK, &g_caught, nullptr);
    const int signal = g_signal;
    if (signal == 0) {
        return;
    }
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
}

int WaitForFd(int fd, short events, std::optional<std::chrono::nanoseconds> timeout,
              bool interruptible) {
    if (interruptible && Interrupted()) {
        return -1;
    }
    pollfd entry{fd, events, 0};
    const sigset_t mask = InterruptibleMask();
    timespec limit{};
    if (timeout) {
        limit = ToTimespec(*timeout);
    }
    const int ready = ::ppoll(&entry, fd >= 0 ? 1 : 0, timeout ? &limit : nullptr,
                              interruptible ? &mask : nullptr);
    if (ready < 0) {
        return -1;
    }
    return ready == 0 ? 0 : entry.revents;
}

bool Sleep(std::chrono::nanoseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!Interrupted()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return true;
        }
        WaitForFd(-1, 0, left);
    }
    return false;
}

} // namespace orvane::supply
