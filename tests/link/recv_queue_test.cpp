#include "link/core/com_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One step of a script run against the queue and against a model of it (a plain FIFO).
struct QueueStep {
    enum Kind { Put, Get, Drain, Clear } kind;
    int count;    // Put: bytes offered
    int expected; // Put: bytes stored; Get: bytes taken by one get; Drain: by gets until empty
};

struct QueueCase {
    const char* name;
    std::vector<QueueStep> steps;
};

const QueueCase kQueueCases[] = {
    {"5000 into an empty queue stores 4095", {{QueueStep::Put, 5000, 4095}}},
    {"a full queue takes nothing more", {{QueueStep::Put, 4095, 4095}, {QueueStep::Put, 1, 0}}},
    {"get on an empty queue gives 0", {{QueueStep::Get, 0, 0}}},
    {"get on 40 gives 32, then 8, then 0",
     {{QueueStep::Put, 40, 40},
      {QueueStep::Get, 0, 32},
      {QueueStep::Get, 0, 8},
      {QueueStep::Get, 0, 0}}},
    {"clear then get gives 0",
     {{QueueStep::Put, 40, 40}, {QueueStep::Clear, 0, 0}, {QueueStep::Get, 0, 0}}},
    {"a count of 0 or less stores nothing",
     {{QueueStep::Put, 0, 0}, {QueueStep::Put, -5, 0}, {QueueStep::Get, 0, 0}}},
    {"bytes keep their order across the wrap",
     {{QueueStep::Put, 4000, 4000},
      {QueueStep::Drain, 0, 4000},
      {QueueStep::Put, 200, 200},
      {QueueStep::Drain, 0, 200}}},
    {"room freed by a get is used again",
     {{QueueStep::Put, 4095, 4095}, {QueueStep::Get, 0, 32}, {QueueStep::Put, 40, 32}}},
};

// Takes one get's worth (or, with untilEmpty, everything) and checks each byte against the
// front of the model. Returns the number of bytes taken.
int TakeAndCompare(std::deque<unsigned char>& model, bool untilEmpty) {
    int total = 0;
    unsigned char dest[RECV_QUEUE_MAX_GET];
    int taken = 0;
    do {
        taken = RecvQueueGet(dest);
        for (int i = 0; i < taken; ++i) {
            if (model.empty()) {
                ADD_FAILURE() << "the queue gave a byte that was never stored";
                return total + i;
            }
            EXPECT_EQ(dest[i], model.front());
            model.pop_front();
        }
        total += taken;
    } while (untilEmpty && taken > 0);
    return total;
}

class RecvQueueTest : public testing::TestWithParam<QueueCase> {};

TEST_P(RecvQueueTest, MatchesAFifoOfBoundedSize) {
    RecvQueueClear();
    std::deque<unsigned char> model;
    unsigned char next = 0; // each byte put is the next value of a counter
    int stepIndex = 0;
    for (const QueueStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(stepIndex++));
        switch (step.kind) {
        case QueueStep::Put: {
            std::vector<unsigned char> bytes(std::max(step.count, 0));
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<unsigned char>(next + i);
            }
            const int stored = RecvQueuePut(step.count, bytes.data());
            EXPECT_EQ(stored, step.expected);
            model.insert(model.end(), bytes.begin(), bytes.begin() + std::max(stored, 0));
            next = static_cast<unsigned char>(next + stored);
            break;
        }
        case QueueStep::Get:
            EXPECT_EQ(TakeAndCompare(model, false), step.expected);
            break;
        case QueueStep::Drain:
            EXPECT_EQ(TakeAndCompare(model, true), step.expected);
            break;
        case QueueStep::Clear:
            RecvQueueClear();
            model.clear();
            break;
        }
    }
    // What is left comes out in order and in full.
    TakeAndCompare(model, true);
    EXPECT_TRUE(model.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecvQueueTest, testing::ValuesIn(kQueueCases),
                         [](const testing::TestParamInfo<QueueCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// The reader puts under the lock while the UI thread takes without it: every byte comes out
// once and in order. Under ThreadSanitizer this also shows the take to be free of data races.
TEST(RecvQueueConcurrency, PutAndTakeOnTwoThreadsLoseNothing) {
    RecvQueueClear();
    constexpr int kTotal = 200'000;
    std::mutex lock;
    std::thread producer([&] {
        unsigned char chunk[100];
        int sent = 0;
        while (sent < kTotal) {
            const int n = std::min(kTotal - sent, static_cast<int>(sizeof chunk));
            for (int i = 0; i < n; ++i) {
                chunk[i] = static_cast<unsigned char>((sent + i) % 251);
            }
            std::lock_guard guard(lock);
            sent += RecvQueuePut(n, chunk);
        }
    });
    int received = 0;
    bool inOrder = true;
    unsigned char dest[RECV_QUEUE_MAX_GET];
    while (received < kTotal) {
        const int taken = RecvQueueGet(dest);
        for (int i = 0; i < taken; ++i) {
            inOrder = inOrder && dest[i] == (received + i) % 251;
        }
        received += taken;
        if (taken == 0) {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(RecvQueueGet(dest), 0);
}

} // namespace
