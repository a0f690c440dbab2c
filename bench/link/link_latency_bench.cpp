// End-of-burst latency: from the moment the last byte of a burst has been written into the
// pseudo-terminal's master to the moment the owner's handler holds the block, for the link
// (quiet interval, then hand-over to the owner thread) and, in the same run, for a thread
// waiting in a plain read with VMIN=0/VTIME=1, which returns as soon as bytes are there and so
// marks the floor: the cost of waking a waiting thread.
//
//   link_latency_bench [--bursts N] [--size BYTES] [--baud BPS]

#include "bench/link/link_bench_support.h"
#include "link/core/com_link.h"
#include "link/core/owner_thread.h"
#include "platform/serial/pty_pair.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kVtimeBursts = 50;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Counts bytes as they are handed over and notes when the last of them came.
class Arrivals {
public:
    void Add(long count) {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_received += count;
        m_last = now;
        m_cv.notify_all();
    }
    // Waits until total bytes have come in all; the time the last of them was handed over.
    Clock::time_point WaitFor(long total) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_received >= total; });
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_received = 0;
    Clock::time_point m_last;
};

class TimingOwner final : public LinkOwner {
public:
    TimingOwner(OwnerThread& ui, CComLink& link) : m_ui(ui), m_link(link) {}

    void LinkWake() override {
        m_ui.Post([this] { m_link.Dispatch(); });
    }
    void OnLinkReceived(const unsigned char*, int count) override { arrivals.Add(count); }
    void OnLinkHangUp() override {}
    void OnLinkSent(std::int64_t) override {}

    Arrivals arrivals;

private:
    OwnerThread& m_ui;
    CComLink& m_link;
};

void Write(int fd, const std::vector<unsigned char>& burst) {
    if (::write(fd, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) {
        std::perror("write");
        std::exit(1);
    }
}

void Report(const char* name, std::vector<double>& samples) {
    const link_bench::Summary s = link_bench::Summarise(samples);
    std::printf("%-26s median %7.3f ms   p90 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", name,
                s.median, s.p90, s.p99, s.max);
}

} // namespace

int main(int argc, char** argv) {
    const long bursts = link_bench::Flag(argc, argv, "--bursts", 2000);
    const long size = link_bench::Flag(argc, argv, "--size", 10);
    const unsigned baud = static_cast<unsigned>(link_bench::Flag(argc, argv, "--baud", 115200));
    const std::vector<unsigned char> burst(static_cast<size_t>(size), 'A');

    PtyPair linkPty;
    PtyPair plainPty;
    if (!linkPty.Create() || !plainPty.Create()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    OwnerThread ui;
    CComLink link;
    TimingOwner owner(ui, link);
    bool opened = false;
    ui.Run([&] { opened = link.Open(linkPty.SlavePath(), baud, &owner); });
    if (!opened) {
        std::fprintf(stderr, "cannot open %s\n", linkPty.SlavePath().c_str());
        return 1;
    }
    // The plain reader waits in read() on its own thread, as the link's reader waits in poll().
    const UniqueFd plain = link_bench::OpenPlain(plainPty.SlavePath(), 0, 1);
    Arrivals plainArrivals;
    std::thread plainReader([&] {
        std::vector<unsigned char> buffer(1024);
        for (long got = 0; got < bursts * size;) {
            const ssize_t n = ::read(plain.Get(), buffer.data(), buffer.size());
            if (n > 0) { // 0 is VTIME's tenth of a second passing without input
                got += n;
                plainArrivals.Add(n);
            }
        }
    });

    // The two are measured in turn, burst by burst, so that both see the same machine.
    std::vector<double> linkMs;
    std::vector<double> plainMs;
    for (long i = 0; i < bursts; ++i) {
        Write(linkPty.Master(), burst);
        const Clock::time_point linkWritten = Clock::now();
        linkMs.push_back(Millis(owner.arrivals.WaitFor((i + 1) * size) - linkWritten));

        Write(plainPty.Master(), burst);
        const Clock::time_point plainWritten = Clock::now();
        plainMs.push_back(Millis(plainArrivals.WaitFor((i + 1) * size) - plainWritten));
    }
    plainReader.join();
    ui.Run([&] { link.Close(); });

    // End of burst found with VTIME alone: the read that returns 0 after the burst's bytes is
    // the first moment that reader knows the line has gone quiet. A tenth of a second each, so
    // fewer bursts.
    const long vtimeBursts = std::min(bursts, kVtimeBursts);
    PtyPair vtimePty;
    if (!vtimePty.Create()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const UniqueFd vtime = link_bench::OpenPlain(vtimePty.SlavePath(), 0, 1);
    Arrivals vtimeEnds;
    std::thread vtimeReader([&] {
        std::vector<unsigned char> buffer(1024);
        long pending = 0;
        for (long ended = 0; ended < vtimeBursts * size;) {
            const ssize_t n = ::read(vtime.Get(), buffer.data(), buffer.size());
            if (n > 0) {
                pending += n;
            } else if (n == 0 && pending > 0) {
                vtimeEnds.Add(pending);
                ended += pending;
                pending = 0;
            }
        }
    });
    std::vector<double> vtimeMs;
    for (long i = 0; i < vtimeBursts; ++i) {
        Write(vtimePty.Master(), burst);
        const Clock::time_point written = Clock::now();
        vtimeMs.push_back(Millis(vtimeEnds.WaitFor((i + 1) * size) - written));
    }
    vtimeReader.join();

    const double quietMs =
        std::chrono::duration<double, std::milli>(BurstQuietInterval(baud)).count();
    std::printf("End-of-burst latency, %ld bursts of %ld bytes, link at %u baud (quiet interval "
                "%.3f ms)\n",
                bursts, size, baud, quietMs);
    Report("link (quiet interval)", linkMs);
    Report("plain read VMIN=0 VTIME=1", plainMs);
    std::printf("end of burst with VTIME=1 alone, %ld bursts:\n", vtimeBursts);
    Report("VTIME read returning 0", vtimeMs);
    const link_bench::Summary l = link_bench::Summarise(linkMs);
    const link_bench::Summary p = link_bench::Summarise(plainMs);
    std::printf("link minus plain: median %+.3f ms, p90 %+.3f ms\n", l.median - p.median,
                l.p90 - p.p90);
    // The targets are 1.25 ms and 1.5 ms for the 1 ms interval: a quarter and a half of a
    // millisecond on top of the interval.
    const double medianTarget = quietMs + 0.25;
    const double p90Target = quietMs + 0.5;
    std::printf("target median <= %.2f ms: %s; p90 <= %.2f ms: %s\n", medianTarget,
                l.median <= medianTarget ? "met" : "missed", p90Target,
                l.p90 <= p90Target ? "met" : "missed");
    return 0;
}
