// Throughput: a writer thread pours a numbered byte stream into the pseudo-terminal's master as
// fast as the line takes it; the receiving side checks every byte and the clock stops at the
// last one. The link (poll, 1024-byte reads, 4096-byte blocks handed to the owner thread) runs
// beside a bare blocking read loop with the same read size on its own pseudo-terminal, in
// rounds of the same run; within a round the two take turns at going first.
//
//   link_throughput_bench [--megabytes N] [--rounds R]

#include "bench/link/link_bench_support.h"
#include "link/core/com_link.h"
#include "link/core/owner_thread.h"
#include "platform/serial/pty_pair.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using link_bench::StreamByte;

constexpr int kReadSize = 1024; // what the link asks for per read
constexpr size_t kWriteSize = 4096;

// Counts and checks the stream as it arrives; the first wrong byte is remembered.
class StreamCheck {
public:
    void Take(const unsigned char* data, long count) {
        for (long i = 0; i < count; ++i) {
            if (data[i] != StreamByte(m_position + i) && m_firstError < 0) {
                m_firstError = m_position + i;
            }
        }
        m_position += count;
    }
    long long Position() const { return m_position; }
    long long FirstError() const { return m_firstError; }

private:
    long long m_position = 0;
    long long m_firstError = -1;
};

std::thread StartWriter(int master, long long total) {
    return std::thread([master, total] {
        std::vector<unsigned char> chunk(kWriteSize);
        for (long long sent = 0; sent < total;) {
            const size_t n = static_cast<size_t>(std::min<long long>(kWriteSize, total - sent));
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = StreamByte(sent + static_cast<long long>(i));
            }
            const ssize_t w = ::write(master, chunk.data(), n);
            if (w <= 0) {
                std::perror("write");
                std::exit(1);
            }
            sent += w;
        }
    });
}

class CheckingOwner final : public LinkOwner {
public:
    CheckingOwner(OwnerThread& ui, CComLink& link) : m_ui(ui), m_link(link) {}

    void LinkWake() override {
        m_ui.Post([this] { m_link.Dispatch(); });
    }
    void OnLinkReceived(const unsigned char* data, int count) override {
        std::lock_guard lock(m_mutex);
        m_check.Take(data, count);
        // Only the end wakes the waiting main thread, which the bare loop has no need of either.
        if (m_check.Position() >= m_total) {
            m_cv.notify_all();
        }
    }
    void OnLinkHangUp() override {}
    void OnLinkSent(std::int64_t) override {}

    void Expect(long long total) {
        std::lock_guard lock(m_mutex);
        m_check = StreamCheck{};
        m_total = total;
    }
    StreamCheck Wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_check.Position() >= m_total; });
        return m_check;
    }

private:
    OwnerThread& m_ui;
    CComLink& m_link;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    StreamCheck m_check;
    long long m_total = 0;
};

double MegabytesPerSecond(long long bytes, Clock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

bool Check(const char* name, const StreamCheck& check, long long total) {
    if (check.FirstError() >= 0 || check.Position() != total) {
        std::printf("%s: stream broken at byte %lld (%lld of %lld received)\n", name,
                    check.FirstError(), check.Position(), total);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const long long total = link_bench::Flag(argc, argv, "--megabytes", 16) * 1'000'000LL;
    const long rounds = link_bench::Flag(argc, argv, "--rounds", 21);

    PtyPair linkPty;
    PtyPair barePty;
    if (!linkPty.Create() || !barePty.Create()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    OwnerThread ui;
    CComLink link;
    CheckingOwner owner(ui, link);
    bool opened = false;
    ui.Run([&] { opened = link.Open(linkPty.SlavePath(), 115200, &owner); });
    if (!opened) {
        std::fprintf(stderr, "cannot open %s\n", linkPty.SlavePath().c_str());
        return 1;
    }
    const UniqueFd bare = link_bench::OpenPlain(barePty.SlavePath(), 1, 0);

    std::vector<double> linkRates;
    std::vector<double> bareRates;
    std::vector<double> ratios; // of each round's pair, which shares the machine's mood
    bool intact = true;
    const auto runLink = [&] {
        owner.Expect(total);
        const Clock::time_point start = Clock::now();
        std::thread writer = StartWriter(linkPty.Master(), total);
        const StreamCheck viaLink = owner.Wait();
        linkRates.push_back(MegabytesPerSecond(total, Clock::now() - start));
        writer.join();
        intact = Check("link", viaLink, total) && intact;
    };
    const auto runBare = [&] {
        StreamCheck viaBare;
        std::vector<unsigned char> buffer(kReadSize);
        const Clock::time_point start = Clock::now();
        std::thread writer = StartWriter(barePty.Master(), total);
        while (viaBare.Position() < total) {
            const ssize_t n = ::read(bare.Get(), buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            viaBare.Take(buffer.data(), n);
        }
        bareRates.push_back(MegabytesPerSecond(total, Clock::now() - start));
        writer.join();
        intact = Check("bare", viaBare, total) && intact;
    };
    for (long round = 0; round < rounds; ++round) {
        // Which of the pair runs first alternates, so neither always meets a machine that the
        // other has just warmed up or loaded.
        if (round % 2 == 0) {
            runLink();
            runBare();
        } else {
            runBare();
            runLink();
        }
        ratios.push_back(linkRates.back() / bareRates.back());
    }
    ui.Run([&] { link.Close(); });

    const double linkMedian = link_bench::Summarise(linkRates).median;
    const double bareMedian = link_bench::Summarise(bareRates).median;
    const double ratio = link_bench::Summarise(ratios).median;
    std::printf("Throughput, %lld MB per round, %ld rounds, median of rounds\n", total / 1'000'000,
                rounds);
    std::printf("link into the owner's handler   %8.1f MB/s\n", linkMedian);
    std::printf("bare blocking read loop         %8.1f MB/s\n", bareMedian);
    std::printf("ratio link/bare, median of the rounds' ratios %.2f (target >= 0.80: %s)\n", ratio,
                ratio >= 0.8 ? "met" : "missed");
    std::printf("every byte checked: %s\n", intact ? "none lost or repeated" : "STREAM BROKEN");
    return intact ? 0 : 1;
}
