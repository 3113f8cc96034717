// An IN transfer of arbitrary bytes read as the answer to a request, as a
// broken or hostile instrument might send it; and the same bytes as the
// descriptors a socket instrument sends first. The first byte picks the
// expected tag and the reply buffer's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "links/usb/usbtmc_framing.h"
#include "platform/usb_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t tag = data[0];
    const size_t capacity = (data[0] & 0x80) ? 512 : data[0] & 0x7F;
    const uint8_t* message = data + 1;
    const size_t received = size - 1;

    std::vector<char> reply(capacity + 1, '\x55');
    const UsbtmcDecodedReply r = usbtmcDecodeReply(message, received, tag, reply.data(), capacity);
    if (reply[capacity] != '\x55') __builtin_trap(); // wrote past the buffer
    if (r.kind == UsbtmcReplyKind::Reply && capacity > 0) {
        if (r.length > kUsbtmcReplyMaxChars || r.length >= capacity || reply[r.length] != '\0')
            __builtin_trap();
        if (r.length > 0 && std::strchr("\r\n ", reply[r.length - 1]) && reply[r.length - 1] != '\0')
            __builtin_trap();
        if (r.length > received - kUsbtmcHeaderBytes) __builtin_trap();
    } else if (r.kind != UsbtmcReplyKind::Reply && capacity > 0 && reply[0] != '\0') {
        __builtin_trap();
    }

    UsbDeviceDescriptor device;
    std::vector<UsbConfigDescriptor> configs;
    if (parseUsbDescriptorSet(data, size, device, configs) && configs.size() != device.numConfigurations)
        __builtin_trap();
    return 0;
}
