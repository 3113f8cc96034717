#include "model/measurement_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

namespace {

constexpr size_t kHeaderBytes = 160;
static_assert(sizeof(MeasurementQueue::Block) == kHeaderBytes, "block header layout");
static_assert(offsetof(MeasurementQueue::Block, tail) == 64, "producer fields on their own line");

// Header, up to 7 bytes to align it, up to 7 to align the slots, the slots: 12462.
constexpr size_t kBlockAllocBytes =
    kHeaderBytes + 7 + 7 + MeasurementQueue::kBlockSlots * sizeof(MeasurementData);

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
    block->sizeMask = MeasurementQueue::kBlockSlots - 1;
    block->rawThis = raw;
    return block;
}

void freeBlock(MeasurementQueue::Block* block) {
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
    do {
        Block* n = b->next;
        freeBlock(b);
        b = n;
    } while (b != start);
}

bool MeasurementQueue::enqueue(const MeasurementData& reading) {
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

bool MeasurementQueue::tryDequeue(MeasurementData& out) {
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
