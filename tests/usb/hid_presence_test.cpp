// The HID presence tests read sysfs only: a meter or bridge counts as attached
// by its USB ids or by its USB product name (names of 128 bytes or more are
// not looked at). And which HID function of a device a link opens.
#include <gtest/gtest.h>

#include <string>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "tests/support/hid_rig.h"

namespace {

using hidtest::HidRig;

TEST(HidPresence, AttachedByIdsOrByProductName) {
    const std::string longFnirsi = "FNIRSI" + std::string(122, ' '); // 128 bytes
    const struct {
        const char* name;
        sim::SimUsbDevice usb;
        bool fnirsi, unit;
    } cases[] = {
        {"nothing attached", {}, false, false},
        {"FNB58 ids", {0x2E3C, 0x5558, ""}, true, false},
        {"FNB58 relabel ids", {0x5548, 0x1000, ""}, true, false},
        {"FNB48 by name", {0x0483, 0x5740, "fnb48 power meter"}, true, false},
        {"HOTSPOTEK by name", {0x0483, 0x5740, "HotSpotek USB Tester"}, true, false},
        {"a 128-byte name", {0x0483, 0x5740, longFnirsi.c_str()}, false, false},
        {"CP2110 ids", {0x10C4, 0xEA80, ""}, false, true},
        {"CH9329 ids", {0x1A86, 0xE429, ""}, false, true},
        {"WCH by name", {0x1A86, 0x1234, "WCH UART TO KB-MS"}, false, true},
        {"UT61 by name", {0x1234, 0x0001, "UT61E+ cable"}, false, true},
        {"another device", {0x046D, 0xC52B, "USB Receiver"}, false, false},
    };
    for (const auto& c : cases) {
        HidRig rig;
        if (c.usb.vendorId) rig.sysfs.addUsbDevice(c.usb);
        EXPECT_EQ(fnirsiMeterUsbPresent(), c.fnirsi) << c.name;
        EXPECT_EQ(unitHidMeterPresent(), c.unit) << c.name;
    }
}

TEST(HidPresence, AHidNodeWithTheIdsCountsAndTheLinksOpenBridgeAlwaysDoes) {
    HidRig rig;
    // A hub that reports other ids, with a FNIRSI HID function behind it.
    const std::string usb = rig.sysfs.addUsbDevice({0x0BDA, 0x5411, "Hub"});
    rig.sysfs.addHidFunction(usb, {0x2E3C, 0x0049, "FNB48S"}, {});
    EXPECT_TRUE(fnirsiMeterUsbPresent());
    EXPECT_FALSE(unitHidMeterPresent());
    g_unit_hid_session.store(true); // the link holds a bridge
    EXPECT_TRUE(unitHidMeterPresent());
    g_unit_hid_session.store(false);
}

TEST(HidPresence, TheVendorDefinedFunctionIsOpenedElseTheLowestInterface) {
    HidRig rig;
    const sim::SimUsbDevice meter{0x2E3C, 0x5558, "FNB58"};
    const std::string first = rig.sysfs.addUsbDevice(meter);
    rig.sysfs.addHidFunction(first, meter, {0, false});
    const std::string vendorNode = rig.sysfs.addHidFunction(first, meter, {3, true});
    const std::string second = rig.sysfs.addUsbDevice(meter);
    rig.sysfs.addHidFunction(second, meter, {2, false});
    const std::string lowestNode = rig.sysfs.addHidFunction(second, meter, {1, false});

    const auto chosen = hidCandidates(kFnirsiMeterIds);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].node, vendorNode);
    EXPECT_EQ(chosen[1].node, lowestNode);
}

} // namespace
