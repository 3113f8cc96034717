// One reading, and the bounded lock-free queue that carries readings from the
// link thread that produced them to the window on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "model/meter_state.h"

struct MeasurementData {
    double value = 0.0;      // base unit of its mode; magnitude above 1e30 means overload
    int64_t timestampNs = 0; // producer's steady clock
    MeterMode mode = MeterMode::Unknown;
    bool valid = false;
};
static_assert(sizeof(MeasurementData) == 24, "a reading occupies one 24-byte slot");

// Single producer, single consumer. A ring of ten fixed blocks of 512 slots,
// allocated once: enqueue never allocates, never waits, and drops the reading
// when the ring is full. A full queue holds between 4599 and 5110 readings,
// depending on where the consumer stands in its block.
class MeasurementQueue {
  public:
    static constexpr size_t kBlockCount = 10;
    static constexpr size_t kBlockSlots = 512;

    MeasurementQueue(); // throws std::bad_alloc when a block cannot be allocated
    ~MeasurementQueue();
    MeasurementQueue(const MeasurementQueue&) = delete;
    MeasurementQueue& operator=(const MeasurementQueue&) = delete;

    // Both are inline: they sit on the producer's and the consumer's hot paths.
    bool enqueue(const MeasurementData& reading); // producer thread only
    bool tryDequeue(MeasurementData& out);        // consumer thread only

    struct Block;

  private:
    alignas(64) std::atomic<Block*> frontBlock{nullptr}; // consumer side
    alignas(64) std::atomic<Block*> tailBlock{nullptr};  // producer side
    size_t largestBlockSize = kBlockSlots;
};

// Block header: consumer fields, producer fields and the ring links each start
// a 64-byte line of their own, so the two threads never write the same line.
// Explicit filler rather than alignas: the header sits at an 8-byte-aligned
// address inside its allocation.
struct MeasurementQueue::Block {
    std::atomic<size_t> front{0}; // written by the consumer only
    size_t localTail = 0;         // consumer's cached copy of tail
    char fill0[64 - sizeof(std::atomic<size_t>) - sizeof(size_t)];
    std::atomic<size_t> tail{0}; // written by the producer only
    size_t localFront = 0;       // producer's cached copy of front
    char fill1[64 - sizeof(std::atomic<size_t>) - sizeof(size_t)];
    Block* next = nullptr;
    MeasurementData* data = nullptr;
    size_t sizeMask = 0;
    void* rawThis = nullptr;
};

inline bool MeasurementQueue::enqueue(const MeasurementData& reading) {
    Block* tb = tailBlock.load(std::memory_order_relaxed);
    const size_t t = tb->tail.load(std::memory_order_relaxed);
    const size_t nextTail = (t + 1) & tb->sizeMask;
    if (nextTail != tb->localFront ||
        nextTail != (tb->localFront = tb->front.load(std::memory_order_acquire))) {
        tb->data[t] = reading;
        tb->tail.store(nextTail, std::memory_order_release);
        return true;
    }
    // This block is full. Never move into the block the consumer is reading.
    if (tb->next == frontBlock.load(std::memory_order_acquire)) return false;

    Block* nb = tb->next; // empty: the consumer has drained and left it
    nb->localFront = nb->front.load(std::memory_order_acquire);
    const size_t nt = nb->tail.load(std::memory_order_relaxed);
    nb->data[nt] = reading;
    nb->tail.store((nt + 1) & nb->sizeMask, std::memory_order_release);
    tailBlock.store(nb, std::memory_order_release);
    return true;
}

inline bool MeasurementQueue::tryDequeue(MeasurementData& out) {
    Block* fb = frontBlock.load(std::memory_order_relaxed);
    size_t blockTail = fb->localTail;
    size_t blockFront = fb->front.load(std::memory_order_relaxed);
    if (blockFront != blockTail ||
        blockFront != (fb->localTail = fb->tail.load(std::memory_order_acquire))) {
        out = fb->data[blockFront];
        fb->front.store((blockFront + 1) & fb->sizeMask, std::memory_order_release);
        return true;
    }
    if (fb == tailBlock.load(std::memory_order_acquire)) return false;

    // The producer has moved on; it may have added to this block before it did,
    // so look at its tail once more after seeing tailBlock move.
    fb = frontBlock.load(std::memory_order_relaxed);
    blockTail = fb->localTail = fb->tail.load(std::memory_order_acquire);
    blockFront = fb->front.load(std::memory_order_relaxed);
    if (blockFront != blockTail) {
        out = fb->data[blockFront];
        fb->front.store((blockFront + 1) & fb->sizeMask, std::memory_order_release);
        return true;
    }

    Block* nb = fb->next; // not empty: the producer wrote into it before moving tailBlock
    const size_t nbFront = nb->front.load(std::memory_order_relaxed);
    nb->localTail = nb->tail.load(std::memory_order_acquire);
    frontBlock.store(nb, std::memory_order_release);
    out = nb->data[nbFront];
    nb->front.store((nbFront + 1) & nb->sizeMask, std::memory_order_release);
    return true;
}
