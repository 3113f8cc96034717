// The USBTMC bulk messages, the reading of answers, the model names, the
// descriptors a socket instrument sends, and the presence test over a fake
// sysfs tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "links/usb/usbtmc_device.h"
#include "links/usb/usbtmc_framing.h"
#include "sim/usbtmc_meter_sim.h"
#include "tests/support/hid_rig.h"
#include "tests/support/test_env.h"

namespace {

// Builds an answer from the meter: a 12-byte header, then the payload with no padding.
// transferSize is set apart from the payload's length, so a case can announce more or fewer bytes
// than it brings.
std::vector<uint8_t> answer(uint8_t tag, uint32_t transferSize, const std::string& payload,
                            uint8_t msgId = 2) {
    std::vector<uint8_t> m = {msgId, tag, static_cast<uint8_t>(~tag), 0};
    // The size goes out lowest byte first: 2000, which is 0x7D0, becomes D0 07 00 00.
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(transferSize >> (8 * i)));
    // The 1 marks the end of the message; three reserved zeros complete the header.
    m.insert(m.end(), {1, 0, 0, 0});
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

TEST(UsbtmcFraming, DevDepMsgOutCarriesTheTextPaddedToFourBytes) {
    struct Case {
        std::string text;
        size_t total;
    };
    // The total is 12 header bytes plus the text, rounded up to a multiple of four: "*IDN?\n"
    // gives 12 + 6 = 18, so 20, while an empty text needs no padding.
    const Case cases[] = {{"", 12}, {"X", 16}, {"*IDN?\n", 20}, {"FUNC?\n", 20}, {"CONF:VOLT:DC AUTO\n", 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t tag = 7;
        // The call takes the tag by reference: 7 goes into this message, and 8 is left for the
        // next.
        const std::vector<uint8_t> m = usbtmcDevDepMsgOut(tag, c.text.data(), c.text.size());
        ASSERT_EQ(m.size(), c.total);
        EXPECT_EQ(tag, 8);
        // 0xF8 is the inverse of 7. The size counts the text alone, without the padding, and each
        // text here is short enough for the lowest byte to hold it.
        const std::vector<uint8_t> header = {1, 7, 0xF8, 0, static_cast<uint8_t>(c.text.size()), 0, 0, 0,
                                             1, 0, 0,    0};
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), header);
        EXPECT_EQ(std::string(m.begin() + 12, m.begin() + 12 + static_cast<long>(c.text.size())), c.text);
        for (size_t i = 12 + c.text.size(); i < m.size(); ++i)
            EXPECT_EQ(m[i], 0) << i;
    }
}

TEST(UsbtmcFraming, RequestAsksForUpTo512BytesWithoutTermChar) {
    uint8_t tag = 255;
    const auto request = usbtmcRequestDevDepMsgIn(tag);
    // Tag 255 has the inverse 0, and the bytes 0x00, 0x02 are 512 with the lowest byte first. The
    // zeros after the size leave the termination character off.
    const std::array<uint8_t, 12> expected = {2, 255, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(request, expected);
    EXPECT_EQ(tag, 1) << "1 follows 255; 0 is never used";
}

TEST(UsbtmcFraming, TagsCountUpAndSkipZeroWithTheirInverse) {
    uint8_t tag = 1;
    // The tags repeat after 255 messages, so 600 rounds pass the step from 255 to 1 twice.
    for (int i = 0; i < 600; ++i) {
        const uint8_t used = tag;
        const std::vector<uint8_t> m = usbtmcDevDepMsgOut(tag, "A", 1);
        ASSERT_NE(used, 0);
        ASSERT_EQ(m[1], used);
        // The cast matters: ~used is computed as an int, so for tag 1 it would be -2 and never
        // equal the byte 0xFE.
        ASSERT_EQ(m[2], static_cast<uint8_t>(~used));
        ASSERT_EQ(tag, used == 255 ? 1 : used + 1);
    }
}

TEST(UsbtmcFraming, AnswersAreCutTrimmedAndMatchedByTag) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        uint8_t expectedTag;
        // The capacity includes the terminating zero, so 4 leaves room for three characters.
        size_t capacity;
        UsbtmcReplyKind kind;
        std::string text;
    };
    const std::string long600(600, 'a');
    // The text ends at the smallest of three limits: the bytes that came, the announced size, and
    // the capacity less one. So 600 bytes announced as 2000 are cut to 511 in a buffer of 512. The
    // five-byte message carries the right MsgID, tag and inverse, so only its length rules it out.
    const Case cases[] = {
        {"a reading with blank and line end", answer(3, 8, "1.234 \r\n"), 3, 512, UsbtmcReplyKind::Reply,
         "1.234"},
        {"line ends alone", answer(3, 2, "\r\n"), 3, 512, UsbtmcReplyKind::Reply, ""},
        {"tabs stay", answer(3, 4, "1\t\r\n"), 3, 512, UsbtmcReplyKind::Reply, "1\t"},
        {"announces 2000, brings 600", answer(3, 2000, long600), 3, 512, UsbtmcReplyKind::Reply,
         long600.substr(0, 511)},
        {"announces 5 of more", answer(3, 5, "123456789"), 3, 512, UsbtmcReplyKind::Reply, "12345"},
        {"a small buffer bounds the copy", answer(3, 9, "123456789"), 3, 4, UsbtmcReplyKind::Reply, "123"},
        {"header alone", answer(3, 0, ""), 3, 512, UsbtmcReplyKind::Reply, ""},
        {"an earlier request's answer", answer(2, 4, "VOLT"), 3, 512, UsbtmcReplyKind::OtherTag, ""},
        {"another MsgID", answer(3, 4, "VOLT", 1), 3, 512, UsbtmcReplyKind::NotAReply, ""},
        {"shorter than a header", {2, 3, 0xFC, 0, 4}, 3, 512, UsbtmcReplyKind::NotAReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler shows whether the decoder ends the text itself: refused messages must also
        // leave an empty string, not the old contents.
        std::vector<char> reply(c.capacity, 'x');
        const UsbtmcDecodedReply r =
            usbtmcDecodeReply(c.message.data(), c.message.size(), c.expectedTag, reply.data(), reply.size());
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(std::string(reply.data()), c.text);
        if (c.kind == UsbtmcReplyKind::Reply) {
            EXPECT_EQ(r.length, c.text.size());
        }
    }
}

TEST(UsbtmcFraming, ModelNamesFromVendorAndProduct) {
    struct Case {
        // Signed and wider than a 16-bit ID, so that -1 can stand apart from every real product
        // number; such a case expects a name without a PID.
        int32_t vendor, product;
        const char* name;
    };
    // An unlisted Siglent product shows its number padded to four hex digits, 0x1AB as 0x01AB; the
    // 0x5345 vendor gets one name whatever the product.
    const Case cases[] = {{0xF4EC, 0x1201, "SDM3045"},
                          {0xF4EC, 0x1204, "SDM3045"},
                          {0xF4EC, 0x1203, "SDM3045X"},
                          {0xF4EC, 0x1205, "SDM3055"},
                          {0xF4EC, 0x1206, "SDM3065X"},
                          {0x5345, 0x1234, "UNI-T DMM"},
                          {0x5345, -1, "UNI-T DMM"},
                          {0xF4EC, -1, "Siglent USB"},
                          {0xF4EC, 0x1AB, "Siglent USB (PID 0x01AB)"},
                          {0xF4EC, 0xEE3A, "Siglent USB (PID 0xEE3A)"}};
    for (const Case& c : cases)
        EXPECT_EQ(modelNameFromVidPid(c.vendor, c.product), c.name) << c.vendor << " " << c.product;
}

TEST(UsbtmcFraming, DescriptorsSurviveTheirWireFormat) {
    // The last list holds endpoints as address and attributes: the top address bit means towards
    // the host, attributes 2 is bulk and 3 is interrupt.
    UsbAltSettingDescriptor usbtmc{1, 0, 0xFE, 0x03, 0x01, {{0x02, 2}, {0x81, 2}}};
    UsbAltSettingDescriptor vendorAlt{1, 1, 0xFF, 0, 0, {{0x03, 2}, {0x84, 2}, {0x85, 3}}};
    UsbAltSettingDescriptor other{0, 0, 0x08, 0x06, 0x50, {{0x86, 2}}};
    // Both alternate settings carry interface number 1, so the parser must gather them under one
    // interface instead of making two.
    UsbConfigDescriptor first{1,
                              {UsbInterfaceDescriptor{{other}}, UsbInterfaceDescriptor{{usbtmc, vendorAlt}}}};
    UsbConfigDescriptor second{2, {UsbInterfaceDescriptor{{usbtmc}}}};
    const UsbDeviceDescriptor device{0xF4EC, 0x1206, 2};
    const sim::Bytes wire = sim::encodeUsbDescriptorSet(device, {first, second});

    UsbDeviceDescriptor parsedDevice;
    std::vector<UsbConfigDescriptor> parsed;
    ASSERT_TRUE(parseUsbDescriptorSet(wire.data(), wire.size(), parsedDevice, parsed));
    EXPECT_EQ(parsedDevice.vendorId, 0xF4EC);
    EXPECT_EQ(parsedDevice.productId, 0x1206);
    // The sizes are asserted before the elements are indexed, so a short result ends the test
    // there.
    ASSERT_EQ(parsed.size(), 2u);
    ASSERT_EQ(parsed[0].interfaces.size(), 2u);
    const UsbInterfaceDescriptor& second0 = parsed[0].interfaces[1];
    ASSERT_EQ(second0.altSettings.size(), 2u);
    EXPECT_EQ(second0.altSettings[1].alternateSetting, 1);
    EXPECT_EQ(second0.altSettings[1].interfaceClass, 0xFF);
    ASSERT_EQ(second0.altSettings[1].endpoints.size(), 3u);
    EXPECT_EQ(second0.altSettings[1].endpoints[2].address, 0x85);
    EXPECT_EQ(second0.altSettings[1].endpoints[2].attributes, 3);
    EXPECT_EQ(parsed[1].configurationValue, 2);

    // Cut anywhere inside, the set is refused rather than read past its end.
    for (size_t n = 0; n < wire.size(); ++n)
        EXPECT_FALSE(parseUsbDescriptorSet(wire.data(), n, parsedDevice, parsed)) << n;
}

TEST(UsbtmcPresence, FindsEitherVendorInSysfsAndNamesIt) {
    struct Case {
        const char* name;
        std::vector<sim::SimUsbDevice> devices;
        bool present;
        const char* model;
    };
    // In the last case the UNI-T meter is added first and Siglent still wins, so the order of
    // adding does not decide. Empty product texts show that the name comes from the IDs.
    const Case cases[] = {
        {"nothing of the two vendors",
         {{0x1D6B, 0x0002, "Root hub"}, {0x046D, 0xC52B, "USB Receiver"}},
         false,
         ""},
        {"a Siglent meter", {{0x1D6B, 0x0002, "Root hub"}, {0xF4EC, 0x1206, "SDM3065X"}}, true, "SDM3065X"},
        {"a UNI-T meter", {{0x5345, 0x1234, ""}}, true, "UNI-T DMM"},
        {"Siglent before UNI-T", {{0x5345, 0x1234, ""}, {0xF4EC, 0x1205, ""}}, true, "SDM3055"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps the devices of one out of the next.
        hidtest::HidRig rig;
        for (const sim::SimUsbDevice& d : c.devices)
            rig.sysfs.addUsbDevice(d);
        // The old text must be replaced even when nothing is found, where the expected model is
        // empty.
        std::string model = "stale";
        EXPECT_EQ(siglentUsbtmcPresent(&model), c.present);
        EXPECT_EQ(model, c.model);
        // A caller that wants only the yes or no may pass null.
        EXPECT_EQ(siglentUsbtmcPresent(nullptr), c.present);
    }
}

} // namespace
