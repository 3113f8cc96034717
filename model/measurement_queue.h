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

    bool enqueue(const MeasurementData& reading); // producer thread only
    bool tryDequeue(MeasurementData& out);        // consumer thread only

    struct Block;

  private:
    alignas(64) std::atomic<Block*> frontBlock{nullptr}; // consumer side
    alignas(64) std::atomic<Block*> tailBlock{nullptr};  // producer side
    size_t largestBlockSize = kBlockSlots;
};
