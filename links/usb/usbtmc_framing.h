// USBTMC bulk messages (USB Test and Measurement Class), pure: the two
// messages the host sends and the reading of the instrument's answer. All
// multi-byte fields are little-endian. No I/O, clock or logging, so tests and
// the fuzz target call them directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kUsbtmcHeaderBytes = 12;
constexpr uint8_t kUsbtmcDevDepMsgOut = 1;
constexpr uint8_t kUsbtmcRequestDevDepMsgIn = 2; // DEV_DEP_MSG_IN, the answer, carries the same MsgID
constexpr uint32_t kUsbtmcRequestedReplyBytes = 512;
constexpr size_t kUsbtmcReplyTransferBytes = kUsbtmcHeaderBytes + 4096; // one IN transfer
constexpr size_t kUsbtmcReplyMaxChars = 511;

// The tag that follows tag: one more, and 1 after 255 (0 is never used).
uint8_t usbtmcNextTag(uint8_t tag);

// A DEV_DEP_MSG_OUT carrying length bytes of text with EOM set, padded with
// zero bytes to a multiple of 4. Uses tag and advances it.
std::vector<uint8_t> usbtmcDevDepMsgOut(uint8_t& tag, const char* text, size_t length);

// A REQUEST_DEV_DEP_MSG_IN for up to kUsbtmcRequestedReplyBytes, no
// terminating character. Uses tag and advances it.
std::array<uint8_t, kUsbtmcHeaderBytes> usbtmcRequestDevDepMsgIn(uint8_t& tag);

enum class UsbtmcReplyKind {
    Reply,     // a DEV_DEP_MSG_IN answering the request
    NotAReply, // shorter than a header, or another MsgID: noise
    OtherTag,  // a DEV_DEP_MSG_IN answering an earlier request (it came late)
};

struct UsbtmcDecodedReply {
    UsbtmcReplyKind kind = UsbtmcReplyKind::NotAReply;
    uint8_t tag = 0;   // the message's bTag, when it is long enough to carry one
    size_t length = 0; // characters left in the reply text (Reply only)
};

// One IN transfer of received bytes, read as the answer to the request tagged
// expectedTag. For a Reply, the text (TransferSize bytes, or fewer when fewer
// came, and at most kUsbtmcReplyMaxChars and capacity - 1) goes to reply with
// trailing line feeds, carriage returns and blanks removed, NUL-terminated.
// Otherwise reply is left empty. capacity 0 writes nothing.
UsbtmcDecodedReply usbtmcDecodeReply(const uint8_t* message, size_t received, uint8_t expectedTag,
                                     char* reply, size_t capacity);
