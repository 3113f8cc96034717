/*
 * Keeps received serial text and bytes bounded by dropping the oldest first, cuts text into lines,
 * and handles probe writes and device announcements.
 */
#include "links/serial/family_common.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/error_log.h"

bool TextAccumulator::nextLine(std::string& line) {
    const size_t lf = text_.find('\n');
    if (lf == std::string::npos) return false;
    line.assign(text_, 0, lf);
    text_.erase(0, lf + 1);
    return true;
}

void TextAccumulator::cap(size_t maxBytes, size_t keepBytes) {
    // keepBytes must not exceed maxBytes, or the subtraction could wrap and erase everything.
    if (text_.size() > maxBytes) text_.erase(0, text_.size() - keepBytes);
}

void compactTail(uint8_t* buffer, uint64_t& held, size_t threshold, size_t keep) {
    if (held < threshold || keep >= held) return;
    // With threshold 385 and keep 256, 400 held bytes lose their oldest 144; source and
    // destination overlap here, hence memmove.
    std::memmove(buffer, buffer + (held - keep), keep);
    held = keep;
}

void trimTrailing(std::string& text, const char* set) {
    const size_t keep = text.find_last_not_of(set);
    text.erase(keep == std::string::npos ? 0 : keep + 1);
}

bool probeWrite(int fd, const uint8_t* data, size_t length) {
    const ssize_t n = ::write(fd, data, length);
    // A short write counts as failure; the rest is not sent.
    return n >= 0 && static_cast<size_t>(n) == length;
}

void announceDevice(const std::string& identity, const char* description) {
    std::printf("Device: %s %s\n", printableLine(identity).c_str(), description);
    std::fflush(stdout);
}
