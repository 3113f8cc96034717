#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/measurement_queue.h"

// One producer, one consumer, as the links and the window use the queue. Below
// capacity nothing is lost; whatever is dropped at capacity, order holds.
TEST(MeasurementQueueThreaded, ProducerConsumerKeepsOrderAndLosesNothingBelowCapacity) {
    MeasurementQueue q;
    constexpr int kCount = 400000;
    std::atomic<int> consumed{0};
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            MeasurementData d;
            d.value = i;
            d.timestampNs = i;
            d.valid = true;
            // Stay below capacity: never more than 4000 in flight.
            while (i - consumed.load(std::memory_order_acquire) >= 4000) std::this_thread::yield();
            ASSERT_TRUE(q.enqueue(d)) << i;
        }
    });
    int expected = 0;
    MeasurementData out;
    while (expected < kCount) {
        if (q.tryDequeue(out)) {
            ASSERT_EQ(out.value, expected);
            ASSERT_EQ(out.timestampNs, expected);
            ++expected;
            consumed.store(expected, std::memory_order_release);
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_FALSE(q.tryDequeue(out));
}

TEST(MeasurementQueueThreaded, FullQueueDropsButKeepsOrder) {
    MeasurementQueue q;
    constexpr int kCount = 200000;
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread producer([&] {
        int n = 0;
        for (int i = 0; i < kCount; ++i) {
            MeasurementData d;
            d.value = i;
            d.valid = true;
            if (q.enqueue(d)) ++n;
        }
        accepted = n;
        done = true;
    });
    double last = -1;
    int received = 0;
    MeasurementData out;
    for (;;) {
        const bool finished = done.load();
        bool any = false;
        while (q.tryDequeue(out)) {
            ASSERT_GT(out.value, last);
            last = out.value;
            ++received;
            any = true;
        }
        if (finished && !any) break;
        // A slow consumer: let the queue fill now and then.
        if (received % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    producer.join();
    EXPECT_EQ(received, accepted.load());
}
