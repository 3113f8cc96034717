// What the serial instrument families share: a time budget on the steady clock,
// listening on the port until a family has what it needs (or the budget, a stop
// or a read error ends the wait), the text accumulator and line assembly of the
// line-oriented meters, a whole write for the static port probes, the
// "Device: " line every family prints once it is identified.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error_log.h"
#include "model/byte_window.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"

// A budget in milliseconds, counted from construction on the steady clock.
class Deadline {
  public:
    explicit Deadline(int budgetMs) : endNs_(steadyNowNs() + static_cast<int64_t>(budgetMs) * 1000000) {}
    // The wait for the next read: at most sliceMs and never past the deadline
    // (rounded up to whole milliseconds, 0 once it has passed).
    int slice(int sliceMs) const {
        const int64_t leftNs = endNs_ - steadyNowNs();
        if (leftNs <= 0) return 0;
        const int64_t leftMs = (leftNs + 999999) / 1000000;
        return static_cast<int>(std::min<int64_t>(leftMs, sliceMs));
    }

  private:
    int64_t endNs_;
};

enum class ListenEnd {
    Done,      // take() had what it needed
    TimeUp,    // the budget is used up
    Stopped,   // the link was asked to stop
    ReadError, // a read failed (only with ReadErrors::End)
};

enum class ReadErrors {
    End,       // a failed read ends the wait
    AsSilence, // a failed read counts as a read that timed out
};

// Reads until the budget is used up: read(waitMs) returns the bytes received
// (> 0), 0 for none or -1 for a failure; take(count) is called after every read
// that brought bytes and returns true when the wait is over. The running flag is
// looked at before every read, so a stop never waits longer than one slice.
template <typename Read, typename Take>
ListenEnd listenFor(const std::atomic<bool>& running, int budgetMs, int sliceMs, ReadErrors errors,
                    Read&& read, Take&& take) {
    const Deadline deadline(budgetMs);
    for (;;) {
        if (!running.load()) return ListenEnd::Stopped;
        const int wait = deadline.slice(sliceMs);
        if (wait <= 0) return ListenEnd::TimeUp;
        const long n = read(wait);
        if (n > 0) {
            if (take(static_cast<size_t>(n))) return ListenEnd::Done;
        } else if (n < 0) {
            if (errors == ReadErrors::End) return ListenEnd::ReadError;
            // A port that has gone away fails every read at once: sit out the
            // slice instead of spinning.
            sleepWhile(running, wait);
        }
    }
}

// Reads what has already arrived: up to maxReads reads, the first waiting at
// most firstWaitMs and the others not at all, stopping at the first read that
// gives nothing or fails. take(count) gets every chunk.
template <typename Read, typename Take>
void readBurst(int maxReads, int firstWaitMs, Read&& read, Take&& take) {
    for (int i = 0; i < maxReads; ++i) {
        const long n = read(i == 0 ? firstWaitMs : 0);
        if (n <= 0) return;
        take(static_cast<size_t>(n));
    }
}

// Assembles received bytes into lines in a fixed buffer of maxChars characters
// plus terminator: CR is ignored; LF ends a non-empty line, which is terminated
// and handed to onLine(line, length); a byte that finds the buffer full drops the
// line and itself and counts one receive error.
template <typename OnLine>
void feedLineBytes(const uint8_t* data, size_t count, char* line, uint64_t& length, size_t maxChars,
                   std::atomic<uint64_t>& rxErrors, OnLine&& onLine) {
    for (size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r') continue;
        if (c == '\n') {
            if (length == 0) continue;
            line[length] = '\0';
            const size_t n = static_cast<size_t>(length);
            length = 0;
            onLine(line, n);
            continue;
        }
        if (length >= maxChars) {
            length = 0;
            rxErrors.fetch_add(1);
            continue;
        }
        line[length++] = c;
    }
}

// One poll of a meter that streams text lines: reads what has arrived (as
// readBurst, read(buffer, capacity, waitMs) doing each read) into the link's
// line buffer (as feedLineBytes); onLine(line, length) says whether the line
// stored a reading. True when at least one did.
template <size_t ChunkBytes, typename Read, typename OnLine>
bool pollLines(int maxReads, int firstWaitMs, Read&& read, char* line, uint64_t& length, size_t maxChars,
               std::atomic<uint64_t>& rxErrors, OnLine&& onLine) {
    bool stored = false;
    uint8_t chunk[ChunkBytes];
    readBurst(
        maxReads, firstWaitMs, [&](int waitMs) { return read(chunk, sizeof chunk, waitMs); },
        [&](size_t n) {
            feedLineBytes(chunk, n, line, length, maxChars, rxErrors, [&](char* text, size_t textLength) {
                if (onLine(text, textLength)) stored = true;
            });
        });
    return stored;
}

// The text the line-oriented meters are identified from: bytes as they came,
// cut into lines at LF.
class TextAccumulator {
  public:
    void append(const uint8_t* data, size_t count) {
        text_.append(reinterpret_cast<const char*>(data), count);
    }
    bool contains(const char* marker) const { return text_.find(marker) != std::string::npos; }
    // Cuts the text before the first LF, and the LF, off the front.
    bool nextLine(std::string& line);
    // When more than maxBytes are held, keeps only the last keepBytes.
    void cap(size_t maxBytes, size_t keepBytes);
    size_t size() const { return text_.size(); }

  private:
    std::string text_;
};

// Before a read into a fixed receive window: when at least threshold bytes are
// held, moves the last keep of them to the front.
void compactTail(uint8_t* buffer, uint64_t& held, size_t threshold, size_t keep);

// Listens for text lines (identification and probes of the line-oriented
// meters): every read, of at most ChunkBytes, is appended to an accumulator
// that keeps its last keepHeld bytes once it holds more than maxHeld; the wait
// is over when marker (if any) turns up anywhere, or when onLine(line) returns
// true for a complete line (the text before an LF).
template <size_t ChunkBytes, typename Read, typename OnLine>
ListenEnd listenForLines(const std::atomic<bool>& running, int budgetMs, int sliceMs, size_t maxHeld,
                         size_t keepHeld, const char* marker, Read&& read, OnLine&& onLine) {
    TextAccumulator text;
    std::string line;
    uint8_t chunk[ChunkBytes];
    auto take = [&](size_t n) {
        text.append(chunk, n);
        text.cap(maxHeld, keepHeld);
        if (marker && text.contains(marker)) return true;
        while (text.nextLine(line)) {
            if (onLine(line)) return true;
        }
        return false;
    };
    return listenFor(
        running, budgetMs, sliceMs, ReadErrors::End,
        [&](int waitMs) { return read(chunk, sizeof chunk, waitMs); }, take);
}

// A read into the free space of a fixed receive window, compacted first (as
// compactTail); read(buffer, capacity, waitMs) does the reading.
template <size_t N, typename Read>
long readIntoWindow(uint8_t (&window)[N], uint64_t& held, size_t compactAt, size_t keep, int waitMs,
                    Read&& read) {
    compactTail(window, held, compactAt, keep);
    return read(window + held, N - held, waitMs);
}

// Removes the trailing characters that are in set.
void trimTrailing(std::string& text, const char* set);

// Writes the whole buffer in one call; true when every byte went.
bool probeWrite(int fd, const uint8_t* data, size_t length);

// Prints "Device: " + identity + " " + description on standard output.
void announceDevice(const std::string& identity, const char* description);

// CR or LF: what ends a line of the text protocols.
inline bool isLineEnd(uint8_t c) {
    return c == '\r' || c == '\n';
}
