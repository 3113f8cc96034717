// Receive windows: fixed byte arrays that decoders consume from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Removes the first n of held bytes (all of them when n is not less).
inline void dropFront(uint8_t* buffer, size_t& held, size_t n) {
    if (n >= held) {
        held = 0;
        return;
    }
    std::memmove(buffer, buffer + n, held - n);
    held -= n;
}
