/*
 * Allocates and frees the ring of blocks that enqueue and tryDequeue walk. The constructor chains
 * the blocks through next, closes the chain into a circle and points both ends at the same block,
 * which is how an empty queue looks. No block is added or released between construction and
 * destruction, and the destructor must run after both threads have finished with the queue.
 */
#include "model/measurement_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kHeaderBytes = 160;
static_assert(sizeof(MeasurementQueue::Block) == kHeaderBytes, "block header layout");
static_assert(offsetof(MeasurementQueue::Block, tail) == 64, "producer fields on their own line");

// Header, up to 7 bytes to align it, up to 7 to align the slots, the slots: 12462.
constexpr size_t kBlockAllocBytes =
    kHeaderBytes + 7 + 7 + MeasurementQueue::kBlockSlots * sizeof(MeasurementData);

// Rounds up to the next multiple of 8: 0x1003 becomes 0x1008, and 0x1008 stays.
char* align8(char* p) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<char*>((v + 7) & ~uintptr_t{7});
}

MeasurementQueue::Block* makeBlock() {
    void* raw = std::malloc(kBlockAllocBytes);
    if (!raw) throw std::bad_alloc();
    char* headerAt = align8(static_cast<char*>(raw));
    auto* block = new (headerAt) MeasurementQueue::Block();
    char* slots = align8(headerAt + kHeaderBytes);
    block->data = reinterpret_cast<MeasurementData*>(slots);
    for (size_t i = 0; i < MeasurementQueue::kBlockSlots; ++i) new (&block->data[i]) MeasurementData();
    // Works as a wrap-around only because the slot count is a power of two: (511 + 1) & 511 = 0.
    block->sizeMask = MeasurementQueue::kBlockSlots - 1;
    // The header may sit a few bytes past the start of the allocation, and free needs the original
    // pointer.
    block->rawThis = raw;
    return block;
}

void freeBlock(MeasurementQueue::Block* block) {
    // Read before the destructor ends the header's life.
    void* raw = block->rawThis;
    block->~Block();
    std::free(raw);
}

} // namespace

MeasurementQueue::MeasurementQueue() {
    Block* first = nullptr;
    Block* last = nullptr;
    try {
        for (size_t i = 0; i < kBlockCount; ++i) {
            Block* b = makeBlock();
            if (!first) first = b;
            if (last) last->next = b;
            last = b;
        }
    } catch (...) {
        // The chain is still open here, so the walk ends at the null next of the last finished
        // block.
        for (Block* b = first; b;) {
            Block* n = b->next;
            freeBlock(b);
            b = n;
        }
        throw;
    }
    last->next = first;
    frontBlock.store(first, std::memory_order_relaxed);
    tailBlock.store(first, std::memory_order_relaxed);
    largestBlockSize = kBlockSlots;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

MeasurementQueue::~MeasurementQueue() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Block* start = frontBlock.load(std::memory_order_relaxed);
    Block* b = start;
    // A do loop, since the start block is also the end mark. b is compared only as an address
    // after its block is freed.
    do {
        Block* n = b->next;
        freeBlock(b);
        b = n;
    } while (b != start);
}

