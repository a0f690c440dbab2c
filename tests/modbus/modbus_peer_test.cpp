// Our frames against an independent Modbus RTU slave (libmodbus) on a
// pseudo-terminal: it must accept every request we build, and its answers must
// decode to the float it holds.

#include "modbus/frames/modbus_frames.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kStation = 1;
constexpr int kCoilCount = 16;
constexpr int kRegisterCount = 16;
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr int kPollSliceMs = 100;
// The slave gives up waiting for a request this often, so it notices a stop.
constexpr std::uint32_t kIndicationTimeoutUs = 50'000;

// The descriptor lives in a heap int so that unique_ptr can own it. The deleter closes it first,
// skipping a negative value, and then frees the int itself.
struct FdCloser {
    void operator()(const int* fd) const {
        if (*fd >= 0) {
            ::close(*fd);
        }
        delete fd;
    }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;

// Freeing a libmodbus context does not close its connection, so the close has to come first.
struct ModbusCloser {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
struct MappingFreer {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

// What the slave made of one request: the byte count or -1 with errno.
struct Indication {
    // An accepted request gives its full length in bytes, CRC included. Zero means libmodbus
    // ignored the frame, as it does for one addressed to another station.
    int rc;
    // Copied from errno whatever the result, so it means something only when rc is -1.
    int error;
};

// Two threads share this fixture. The test thread writes requests to the master side and reads
// answers there, while the server thread runs libmodbus on the slave side. The mutex guards the
// mapping and the queue of indications, the only data both threads touch once SetUp is done.
class LibmodbusPeer : public testing::Test {
protected:
    void SetUp() override {
        int master = -1;
        int slave = -1;
        std::array<char, 128> name{};
        ASSERT_EQ(openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
        master_.reset(new int(master));
        // Kept open for the whole test, so the slave side never loses its last descriptor, which
        // on Linux would make reads on the master fail.
        slave_.reset(new int(slave));
        // No echo or line editing before libmodbus configures its own descriptor.
        termios raw{};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

        ctx_.reset(modbus_new_rtu(name.data(), 9600, 'N', 8, 1));
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(modbus_set_slave(ctx_.get(), kStation), 0);
        ASSERT_EQ(modbus_connect(ctx_.get()), 0) << modbus_strerror(errno);
        ASSERT_EQ(modbus_set_indication_timeout(ctx_.get(), 0, kIndicationTimeoutUs), 0);
        // Coils and holding registers 0 to 15 exist and start at zero. A request beyond them gets
        // an exception answer instead of the normal one, so the addresses in both maps must fit.
        mapping_.reset(modbus_mapping_new(kCoilCount, 0, kRegisterCount, 0));
        ASSERT_NE(mapping_, nullptr);
        // Started last, because Serve uses the context and the mapping without checking them.
        server_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
    }

    void TearDown() override {
        // A failed assertion in SetUp still leads here, possibly before the thread was started.
        // Otherwise the join waits for at most about one indication timeout.
        if (server_.joinable()) {
            server_.request_stop();
            server_.join();
        }
    }

    void Serve(const std::stop_token& stop) {
        std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
        while (!stop.stop_requested()) {
            const int rc = modbus_receive(ctx_.get(), query.data());
            // Saved at once, since the lock and the reply below may change errno.
            const int error = errno;
            if (rc == -1 && error == ETIMEDOUT) {
                continue;
            }
            // Held across both the reply and the push. Once a test sees the indication, the
            // mapping already shows the request's effect and the answer has been written.
            std::lock_guard lock(mutex_);
            if (rc > 0) {
                modbus_reply(ctx_.get(), query.data(), rc, mapping_.get());
            }
            indications_.push_back({rc, error});
            arrived_.notify_all();
        }
    }

    // The assertion leaves only this function, so a caller carries on after a failed or short
    // write and then meets a missing indication.
    void Send(const Bytes& frame) {
        ASSERT_EQ(::write(*master_, frame.data(), frame.size()),
                  static_cast<ssize_t>(frame.size()));
    }

    // Takes the oldest outcome, including one queued before the call, and gives up after
    // kAnswerWait. Each request must be matched by one call, or a later test step would read an
    // earlier request's outcome.
    std::optional<Indication> NextIndication() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kAnswerWait, [this] { return !indications_.empty(); })) {
            return std::nullopt;
        }
        const Indication next = indications_.front();
        indications_.pop_front();
        return next;
    }

    // Reads until `expected` bytes came or the line stays silent too long.
    Bytes ReadAnswer(std::size_t expected) {
        Bytes answer;
        // One deadline covers the whole answer and is not extended by arriving bytes. An exception
        // answer of 5 bytes where 8 are expected therefore costs the full wait and comes back
        // short.
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        while (answer.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{*master_, POLLIN, 0};
            if (poll(&pfd, 1, kPollSliceMs) <= 0) {
                continue;
            }
            std::array<std::uint8_t, 64> chunk{};
            const ssize_t got = ::read(*master_, chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            // A read takes up to 64 bytes, so surplus bytes are kept and the result can be longer
            // than expected. Callers compare the size or the whole content.
            answer.insert(answer.end(), chunk.begin(), chunk.begin() + got);
        }
        return answer;
    }

    // Sends a request, checks the slave took it, and returns its answer.
    Bytes Exchange(const ModbusFrame& frame, std::size_t answerLength) {
        Send({frame.bytes().begin(), frame.bytes().end()});
        const auto indication = NextIndication();
        EXPECT_TRUE(indication.has_value());
        if (indication) {
            EXPECT_EQ(indication->rc, static_cast<int>(frame.size()))
                << modbus_strerror(indication->error);
        }
        return ReadAnswer(answerLength);
    }

    // Runs f under the lock that Serve needs to answer. Calling Exchange or NextIndication from
    // inside f would deadlock.
    template <typename F> void WithMapping(F&& f) {
        std::lock_guard lock(mutex_);
        f(*mapping_);
    }

    // Members are destroyed in reverse order: the thread is joined first, then the mapping and
    // context go, and the descriptors last.
    UniqueFd master_;
    UniqueFd slave_;
    std::unique_ptr<modbus_t, ModbusCloser> ctx_;
    std::unique_ptr<modbus_mapping_t, MappingFreer> mapping_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Indication> indications_;
    std::jthread server_;
};

constexpr std::size_t kCoilReadAnswerLength = 6; // address, 01H, count, bits, CRC
constexpr std::size_t kWriteAnswerLength = 8;    // 05H and 10H echo address and quantity

// libmodbus 3.1.6's modbus_set_float_* swap the bytes inside each register
// (its getters are right), so the held registers are laid out here from the
// bit pattern and checked with libmodbus's getter before we ask for them.
using GetFloat = float (*)(const std::uint16_t*);
struct LibmodbusOrder {
    FloatOrder order;
    GetFloat get;
    // Register words as {high byte, low byte} pairs of the names A..D.
    std::array<std::array<int, 2>, 2> words;
};
// Names count from the most significant byte, so 123456.0F, which is 0x47F12000, has A = 0x47, B =
// 0xF1, C = 0x20 and D = 0x00.
constexpr int kA = 0, kB = 1, kC = 2, kD = 3;
const LibmodbusOrder kLibmodbusOrders[] = {
    {FLOAT_DCBA, modbus_get_float_dcba, {{{kD, kC}, {kB, kA}}}},
    {FLOAT_ABCD, modbus_get_float_abcd, {{{kA, kB}, {kC, kD}}}},
    {FLOAT_CDAB, modbus_get_float_cdab, {{{kC, kD}, {kA, kB}}}},
    {FLOAT_BADC, modbus_get_float_badc, {{{kB, kA}, {kD, kC}}}},
};

// Fills two consecutive registers. For 123456.0F the order CDAB gives 0x2000 then 0x47F1, and DCBA
// gives 0x0020 then 0xF147.
void HoldFloat(const LibmodbusOrder& lib, float value, std::uint16_t* dest) {
    const auto pattern = std::bit_cast<std::uint32_t>(value);
    const auto named = [pattern](int name) { return (pattern >> (24 - 8 * name)) & 0xFFU; };
    for (std::size_t i = 0; i < lib.words.size(); ++i) {
        dest[i] =
            static_cast<std::uint16_t>((named(lib.words[i][0]) << 8) | named(lib.words[i][1]));
    }
}

// Coils are switched on and then off, so the off write has a set bit to clear. The bit is then set
// by hand, so the query must return a held 1 and not the initial 0. Query-only coils are never
// written and must read 0.
TEST_F(LibmodbusPeer, AcceptsCoilWritesAndQueries) {
    for (const CoilEntry& coil : kCoilMap) {
        SCOPED_TRACE(coil.caption);
        if (!coil.queryOnly) {
            for (const bool on : {true, false}) {
                const ModbusFrame frame = ComposeCoilWrite(kStation, coil.address, on);
                const Bytes answer = Exchange(frame, kWriteAnswerLength);
                // The answer to a single coil write repeats the whole request, CRC included.
                EXPECT_EQ(answer, Bytes(frame.bytes().begin(), frame.bytes().end()));
                WithMapping([&](const modbus_mapping_t& m) {
                    EXPECT_EQ(m.tab_bits[coil.address], on ? 1 : 0);
                });
            }
            WithMapping([&](modbus_mapping_t& m) { m.tab_bits[coil.address] = 1; });
        }
        const Bytes answer =
            Exchange(ComposeCoilQuery(kStation, coil.address), kCoilReadAnswerLength);
        // Stops before the indexing below if the answer came back short.
        ASSERT_EQ(answer.size(), kCoilReadAnswerLength);
        EXPECT_EQ(answer[1], kFunctionReadCoils);
        EXPECT_EQ(answer[3], coil.queryOnly ? 0 : 1);
    }
}

TEST_F(LibmodbusPeer, AcceptsRegisterWritesInEveryOrder) {
    // The pattern 0x414570A4 has four different bytes, so any mix-up of their order changes the
    // decoded value. Bytes are only moved, never converted, which allows the exact comparison.
    constexpr float kValue = 12.34F;
    for (const LibmodbusOrder& lib : kLibmodbusOrders) {
        for (const RegisterEntry& entry : kRegisterMap) {
            if (entry.writeCaption.empty()) {
                continue;
            }
            SCOPED_TRACE(testing::Message()
                         << entry.writeCaption << " " << FloatOrderCaption(lib.order));
            const Bytes answer =
                Exchange(ComposeRegisterWrite(kStation, entry.firstRegister, lib.order, kValue),
                         kWriteAnswerLength);
            ASSERT_EQ(answer.size(), kWriteAnswerLength);
            EXPECT_EQ(answer[1], kFunctionWriteMultipleRegisters);
            WithMapping([&](const modbus_mapping_t& m) {
                EXPECT_EQ(lib.get(&m.tab_registers[entry.firstRegister]), kValue);
            });
        }
    }
}

TEST_F(LibmodbusPeer, ReadAnswersDecodeToTheHeldFloat) {
    // 12.5F is 0x41480000, whose two equal low bytes would hide a swap between them. 0.001F is
    // 0x3A83126F, with four different bytes, and exposes it.
    constexpr float kValues[] = {12.5F, 123456.0F, 0.001F};
    for (const LibmodbusOrder& lib : kLibmodbusOrders) {
        for (const RegisterEntry& entry : kRegisterMap) {
            for (const float value : kValues) {
                SCOPED_TRACE(testing::Message() << entry.queryCaption << " " << value << " "
                                                << FloatOrderCaption(lib.order));
                WithMapping([&](modbus_mapping_t& m) {
                    HoldFloat(lib, value, &m.tab_registers[entry.firstRegister]);
                    // Proves the layout with libmodbus's own getter first, so a later mismatch
                    // points to the request or the decoding. A failure here leaves only the
                    // lambda.
                    ASSERT_EQ(lib.get(&m.tab_registers[entry.firstRegister]), value);
                });
                const Bytes answer = Exchange(ComposeRegisterRead(kStation, entry.firstRegister),
                                              kRegisterAnswerLength);
                EXPECT_EQ(DecodeRegisterAnswer(answer.data(), static_cast<int>(answer.size()),
                                               kStation, lib.order),
                          value);
            }
        }
    }
}

TEST_F(LibmodbusPeer, RejectsACorruptedCrc) {
    const ModbusFrame frames[] = {
        ComposeCoilWrite(kStation, kCoilBeep, true),
        ComposeRegisterRead(kStation, kRegisterVoltageSet),
        ComposeRegisterWrite(kStation, kRegisterOverVoltage, FLOAT_ABCD, 31.0F)};
    for (const ModbusFrame& frame : frames) {
        Bytes corrupted(frame.bytes().begin(), frame.bytes().end());
        // The CRC ends the frame, so flipping one bit there leaves address, function and data
        // intact. Serve replies only to a positive count, so no answer is awaited.
        corrupted.back() ^= 0x01;
        Send(corrupted);
        const auto indication = NextIndication();
        ASSERT_TRUE(indication.has_value());
        EXPECT_EQ(indication->rc, -1);
        EXPECT_EQ(indication->error, EMBBADCRC);
    }
    // The coil was never switched by the rejected request.
    WithMapping([](const modbus_mapping_t& m) { EXPECT_EQ(m.tab_bits[kCoilBeep], 0); });
}

} // namespace
