#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "model/measurement_queue.h"

// One producer, one consumer, as the links and the window use the queue. Below
// capacity nothing is lost; whatever is dropped at capacity, order holds.
//
// Neither side asserts while the other runs: a failed ASSERT would leave the
// other thread waiting for ever (or destroy a joinable thread). Each side
// notes its first fault and stops, the producer is joined, then the test checks.

TEST(MeasurementQueueThreaded, ProducerConsumerKeepsOrderAndLosesNothingBelowCapacity) {
    MeasurementQueue q;
    constexpr int kCount = 400000;
    constexpr int kInFlight = 4000; // well below capacity
    std::atomic<int> consumed{0};
    std::atomic<bool> quit{false};     // the consumer gave up
    std::atomic<bool> produced{false}; // the producer is done, one way or the other
    std::atomic<int> refusedAt{-1};    // first reading the queue refused
    std::thread producer([&] {
        for (int i = 0; i < kCount && !quit.load(); ++i) {
            MeasurementData d;
            d.value = i;
            d.timestampNs = i;
            d.valid = true;
            while (i - consumed.load(std::memory_order_acquire) >= kInFlight && !quit.load())
                std::this_thread::yield();
            if (!q.enqueue(d)) {
                refusedAt = i;
                break;
            }
        }
        produced = true;
    });
    int expected = 0;
    int wrongAt = -1;
    MeasurementData out;
    while (expected < kCount) {
        const bool producerDone = produced.load();
        if (q.tryDequeue(out)) {
            if (out.value != expected || out.timestampNs != expected) {
                wrongAt = expected;
                break;
            }
            ++expected;
            consumed.store(expected, std::memory_order_release);
        } else if (producerDone) {
            break; // nothing more will come
        } else {
            std::this_thread::yield();
        }
    }
    quit = true;
    producer.join();
    EXPECT_EQ(refusedAt.load(), -1) << "refused below capacity";
    EXPECT_EQ(wrongAt, -1) << "got " << out.value << " at " << out.timestampNs;
    EXPECT_EQ(expected, kCount);
    EXPECT_FALSE(q.tryDequeue(out));
}

TEST(MeasurementQueueThreaded, FullQueueDropsButKeepsOrder) {
    MeasurementQueue q;
    constexpr int kCount = 200000;
    std::atomic<bool> done{false};
    std::atomic<bool> quit{false};
    std::atomic<int> accepted{0};
    std::thread producer([&] {
        int n = 0;
        for (int i = 0; i < kCount && !quit.load(); ++i) {
            MeasurementData d;
            d.value = i;
            d.valid = true;
            if (q.enqueue(d)) ++n;
        }
        accepted = n;
        done = true;
    });
    double last = -1;
    double outOfOrder = -1;
    int received = 0;
    MeasurementData out;
    for (;;) {
        const bool finished = done.load();
        bool any = false;
        while (q.tryDequeue(out)) {
            if (out.value <= last) outOfOrder = out.value;
            last = out.value;
            ++received;
            any = true;
        }
        if (outOfOrder >= 0 || (finished && !any)) break;
        // A slow consumer: let the queue fill now and then.
        if (received % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    quit = true;
    producer.join();
    EXPECT_LT(outOfOrder, 0) << "reading " << outOfOrder << " came after a later one";
    EXPECT_EQ(received, accepted.load());
    EXPECT_GT(received, 0);
}
