/*
 * Checks the order, capacity and block reuse of MeasurementQueue on a single thread. The tests
 * that call fill number their readings through value and expect the same run back, so a lost,
 * repeated or reordered reading shows as a mismatch. The limits come in blocks of 511: ten give
 * 5110, and nine give 4599 while the consumer still stands in a drained one.
 */
#include <gtest/gtest.h>

#include "model/measurement_queue.h"

namespace {
MeasurementData reading(int i) {
    MeasurementData d;
    d.value = i;
    d.timestampNs = i;
    d.mode = MeterMode::VoltsDc;
    d.valid = true;
    return d;
}

// Carries on after a refusal without retrying, so a result equal to count proves that every
// reading went in.
int fill(MeasurementQueue& q, int from, int count) {
    int accepted = 0;
    for (int i = 0; i < count; ++i)
        if (q.enqueue(reading(from + i))) ++accepted;
    return accepted;
}
} // namespace

TEST(MeasurementQueue, NewQueueIsEmpty) {
    MeasurementQueue q;
    MeasurementData out;
    out.value = 42;
    EXPECT_FALSE(q.tryDequeue(out));
    EXPECT_EQ(out.value, 42); // nothing copied
}

TEST(MeasurementQueue, OrderAcrossBlockBoundary) {
    MeasurementQueue q;
    ASSERT_EQ(fill(q, 0, 1200), 1200); // three blocks: 511 + 511 + 178
    MeasurementData out;
    for (int i = 0; i < 1200; ++i) {
        ASSERT_TRUE(q.tryDequeue(out)) << i;
        EXPECT_EQ(out.value, i);
        EXPECT_TRUE(out.valid);
    }
    EXPECT_FALSE(q.tryDequeue(out));
}

TEST(MeasurementQueue, FullWithoutConsumerHolds5110) {
    MeasurementQueue q;
    EXPECT_EQ(fill(q, 0, 5110), 5110);
    EXPECT_FALSE(q.enqueue(reading(5110)));
    MeasurementData out;
    for (int i = 0; i < 5110; ++i) {
        ASSERT_TRUE(q.tryDequeue(out));
        ASSERT_EQ(out.value, i);
    }
    EXPECT_FALSE(q.tryDequeue(out));
}

TEST(MeasurementQueue, ConsumerInDrainedBlockLimitsTo4599) {
    MeasurementQueue q;
    ASSERT_EQ(fill(q, 0, 512), 512); // first block full, one reading in the second
    MeasurementData out;
    for (int i = 0; i < 511; ++i) ASSERT_TRUE(q.tryDequeue(out));
    EXPECT_EQ(out.value, 510);
    // The consumer still stands in the first block: the producer may not enter it.
    EXPECT_EQ(fill(q, 512, 4598), 4598);
    // One reading left from the first fill plus 4598 makes 4599, nine full blocks.
    EXPECT_FALSE(q.enqueue(reading(-1)));
    // One more dequeue moves the consumer into the second block...
    ASSERT_TRUE(q.tryDequeue(out));
    EXPECT_EQ(out.value, 511);
    // ...and the producer writes into the first block again.
    EXPECT_TRUE(q.enqueue(reading(5110)));
    // The refused -1 must leave no trace: 512 to 5110 come out without a gap, ending at 5111.
    int expected = 512;
    while (q.tryDequeue(out)) {
        ASSERT_EQ(out.value, expected);
        ++expected;
    }
    EXPECT_EQ(expected, 5111);
}

TEST(MeasurementQueue, InvalidRecordsComeOutLikeAnyOther) {
    MeasurementQueue q;
    MeasurementData d;
    d.value = 7;
    ASSERT_TRUE(q.enqueue(d));
    MeasurementData out;
    // Starts true so that the false below can only come from the dequeued record.
    out.valid = true;
    ASSERT_TRUE(q.tryDequeue(out));
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(out.value, 7);
    EXPECT_EQ(out.mode, MeterMode::Unknown);
}

// 40000 readings make nearly eight laps of 5110, and since 1000 is no multiple of 511, rounds
// start at shifting places within a block.
TEST(MeasurementQueue, WrapsAroundTheRingManyTimes) {
    MeasurementQueue q;
    MeasurementData out;
    int next = 0;
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(fill(q, round * 1000, 1000), 1000);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(q.tryDequeue(out));
            ASSERT_EQ(out.value, next++);
        }
    }
}
