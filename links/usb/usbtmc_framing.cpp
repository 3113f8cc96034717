/*
 * Builds the two bulk messages a host sends to a USBTMC instrument and picks the text out of what
 * comes back. Both builders lay down the same 12-byte header through putHeader and then advance
 * the caller's tag, so the caller must keep the tag it passed in to recognise the answer.
 * usbtmcDecodeReply compares that kept tag with the one in the received header before it copies
 * any text.
 */
#include "links/usb/usbtmc_framing.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kEndOfMessage = 0x01; // bmTransferAttributes: the message ends with this transfer

void putHeader(uint8_t* out, uint8_t msgId, uint8_t tag, uint32_t transferSize, uint8_t attributes) {
    out[0] = msgId;
    out[1] = tag;
    // The tag's bitwise complement: tag 1 gives 0xFE.
    out[2] = static_cast<uint8_t>(~tag);
    out[3] = 0;
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(transferSize >> (8 * i));
    out[8] = attributes;
    out[9] = out[10] = out[11] = 0;
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

uint8_t usbtmcNextTag(uint8_t tag) {
    return tag == 255 ? 1 : static_cast<uint8_t>(tag + 1);
}

std::vector<uint8_t> usbtmcDevDepMsgOut(uint8_t& tag, const char* text, size_t length) {
    // Rounds header plus text up to a multiple of 4: 6 characters give (6 + 12 + 3) & ~3 = 20, so
    // two zero bytes follow the text.
    std::vector<uint8_t> message((length + kUsbtmcHeaderBytes + 3) & ~static_cast<size_t>(3), 0);
    // The size field counts the text alone, without header or padding.
    putHeader(message.data(), kUsbtmcDevDepMsgOut, tag, static_cast<uint32_t>(length), kEndOfMessage);
    if (length > 0) std::memcpy(message.data() + kUsbtmcHeaderBytes, text, length);
    tag = usbtmcNextTag(tag);
    return message;
}

std::array<uint8_t, kUsbtmcHeaderBytes> usbtmcRequestDevDepMsgIn(uint8_t& tag) {
    std::array<uint8_t, kUsbtmcHeaderBytes> message{};
    putHeader(message.data(), kUsbtmcRequestDevDepMsgIn, tag, kUsbtmcRequestedReplyBytes, 0);
    tag = usbtmcNextTag(tag);
    return message;
}

UsbtmcDecodedReply usbtmcDecodeReply(const uint8_t* message, size_t received, uint8_t expectedTag,
                                     char* reply, size_t capacity) {
    UsbtmcDecodedReply out;
    if (capacity > 0) reply[0] = '\0';
    // The length test comes first because the header bytes may be read only once all 12 are there.
    // Such a return leaves tag at 0.
    if (received < kUsbtmcHeaderBytes || message[0] != kUsbtmcRequestDevDepMsgIn) return out;
    out.tag = message[1];
    if (out.tag != expectedTag) {
        out.kind = UsbtmcReplyKind::OtherTag;
        return out;
    }
    out.kind = UsbtmcReplyKind::Reply;
    if (capacity == 0) return out;
    const size_t announced = le32(message + 4);
    // The instrument's own count is not enough to bound the copy: with 100 announced but 50 bytes
    // received, only 38 follow the header.
    const size_t payload = std::min(announced, received - kUsbtmcHeaderBytes);
    // Capacity is at least 1 here, so the subtraction cannot wrap, and one place stays free for
    // the NUL.
    size_t n = std::min({payload, kUsbtmcReplyMaxChars, capacity - 1});
    std::memcpy(reply, message + kUsbtmcHeaderBytes, n);
    while (n > 0 && (reply[n - 1] == '\n' || reply[n - 1] == '\r' || reply[n - 1] == ' '))
        --n;
    reply[n] = '\0';
    out.length = n;
    return out;
}
