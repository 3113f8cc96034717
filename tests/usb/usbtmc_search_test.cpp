// The search for a USBTMC instrument on fake buses: which device, interface and
// alternate setting it takes, what it skips, what it says, and what it leaves
// open or closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "links/usb/usbtmc_device.h"
#include "tests/serial/output_capture.h"
#include "sim/fake_usb_bus.h"

namespace {

using sim::FakeUsbBus;
using sim::FakeUsbDevice;

// Transfer types as the low two bits of a USB endpoint's attributes give them: 2 is bulk, 3 is
// interrupt.
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

// The fixed 0 fills the field between subclass and endpoints, so no test here varies it.
UsbAltSettingDescriptor alt(uint8_t number, uint8_t setting, uint8_t cls, uint8_t subClass,
                            std::vector<UsbEndpointDescriptor> endpoints) {
    return {number, setting, cls, subClass, 0, std::move(endpoints)};
}

// The first configuration given starts out active, or 0 when there is none. A test that wants the
// search to switch configuration must therefore put the usable one later in the list.
FakeUsbDevice device(uint16_t vendor, uint16_t product, std::vector<UsbConfigDescriptor> configs,
                     std::string node = "/dev/bus/usb/001/002") {
    FakeUsbDevice d;
    d.descriptor = {vendor, product, static_cast<uint8_t>(configs.size())};
    d.configs = std::move(configs);
    d.activeConfiguration = d.configs.empty() ? 0 : d.configs.front().configurationValue;
    d.node = std::move(node);
    return d;
}

// Bit 7 of an endpoint address is its direction, so 0x01 is OUT endpoint 1 and 0x82 is IN endpoint
// 2.
const std::vector<UsbEndpointDescriptor> kPair = {{0x01, kBulk}, {0x82, kBulk}};

// Copies of what the handle held, so that a test can check them after the handle has closed. The
// defaults, such as interface -1, are overwritten by whatever the handle holds, even after a
// failed search.
struct Outcome {
    bool opened = false;
    std::string name;
    int interfaceNumber = -1;
    uint8_t in = 0, out = 0;
    std::vector<std::string> journal;
    std::string errors;
};

// Runs one search and closes what it opened. The capture starts before the search, so that
// messages from start-up failures are caught too.
Outcome search(FakeUsbBus& fake, UsbtmcSearchMemory& memory) {
    serialtest::OutputCapture capture;
    Outcome o;
    {
        // Locals are destroyed in reverse order, so the bus pointer goes before the handle. The
        // block ends both before the journal is read.
        MacUsbtmcHandle handle;
        std::unique_ptr<UsbBus> bus = fake.bus();
        o.opened = openFirstUsbtmcDevice(handle, *bus, memory);
        o.name = handle.name;
        o.interfaceNumber = handle.interfaceNumber;
        o.in = handle.inEndpoint;
        o.out = handle.outEndpoint;
        // Checked on every search: the kind is 2 after a successful open and stays 0 after a
        // failed one.
        EXPECT_EQ(handle.kind, o.opened ? 2 : 0);
    }
    // Read after the block, so that the journal includes the release, close and exit entries; read
    // inside it, the closing steps would be missing.
    o.journal = fake.journal();
    o.errors = capture.err();
    return o;
}

// A fresh memory for each call, so no message is held back because an earlier search already gave
// it.
Outcome search(FakeUsbBus& fake) {
    UsbtmcSearchMemory memory;
    return search(fake, memory);
}

// Matches a whole entry and says nothing about order; a test that cares about order compares the
// full journal.
bool has(const std::vector<std::string>& journal, const std::string& entry) {
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

class UsbtmcSearch : public ::testing::Test {
  protected:
    // Declared before the fake, which is constructed from it; members are initialised in
    // declaration order.
    sim::SimClock clock{sim::SimClock::Kind::Virtual};
    FakeUsbBus fake{clock};
};

TEST_F(UsbtmcSearch, PrefersAUsbtmcInterfaceToAnEarlierBulkPair) {
    // Interface 0 is a mass-storage-like pair that only the second pass takes.
    UsbConfigDescriptor config{
        1,
        {UsbInterfaceDescriptor{{alt(0, 0, 0x08, 0x06, {{0x03, kBulk}, {0x84, kBulk}})}},
         UsbInterfaceDescriptor{{alt(1, 0, 0xFE, 0x03, kPair)}}}};
    fake.add(device(0xF4EC, 0x1206, {config}));
    const Outcome o = search(fake);
    ASSERT_TRUE(o.opened) << o.errors;
    EXPECT_EQ(o.name, "SDM3065X");
    EXPECT_EQ(o.interfaceNumber, 1);
    EXPECT_EQ(o.in, 0x82);
    EXPECT_EQ(o.out, 0x01);
    // Pass 0 looks for class 0xFE with subclass 0x03, pass 1 for any bulk pair.
    EXPECT_NE(o.errors.find("[USBTMC] libusb: SDM3065X if=1 alt=0 pass=0\n"), std::string::npos) << o.errors;
    // The first interface was tried and given back; the winner is released when the handle closes.
    const std::vector<std::string> expected = {"open /dev/bus/usb/001/002",
                                               "get-configuration",
                                               "claim 0",
                                               "release 0",
                                               "claim 1",
                                               "alt 1 0",
                                               "release 1",
                                               "close /dev/bus/usb/001/002",
                                               "exit"};
    // Interface 0 has no "alt" entry: its class rules it out after the claim but before a setting
    // is selected. No "set-configuration" appears either, because configuration 1 is already
    // active.
    EXPECT_EQ(o.journal, expected);
}

// Class 0x0A is not USBTMC, so pass 0 finds nothing and the same interface wins in pass 1.
TEST_F(UsbtmcSearch, TakesAnyBulkPairInTheSecondPass) {
    UsbConfigDescriptor config{1, {UsbInterfaceDescriptor{{alt(0, 0, 0x0A, 0x00, kPair)}}}};
    fake.add(device(0x5345, 0x0001, {config}));
    const Outcome o = search(fake);
    ASSERT_TRUE(o.opened) << o.errors;
    EXPECT_EQ(o.name, "UNI-T DMM");
    EXPECT_NE(o.errors.find("[USBTMC] libusb: UNI-T DMM if=0 alt=0 pass=1\n"), std::string::npos) << o.errors;
}

TEST_F(UsbtmcSearch, BusyAndDeniedInterfacesAreSkippedWithTheirReason) {
    UsbConfigDescriptor config{1,
                               {UsbInterfaceDescriptor{{alt(0, 0, 0xFE, 0x03, kPair)}},
                                UsbInterfaceDescriptor{{alt(1, 0, 0xFE, 0x03, kPair)}},
                                UsbInterfaceDescriptor{{alt(2, 0, 0xFF, 0x00, kPair)}}}};
    FakeUsbDevice d = device(0xF4EC, 0x1205, {config});
    // Keyed by interface number. Interface 2 is absent, so its claim succeeds, and its class 0xFF
    // leaves it to the second pass.
    d.claimResults = {{0, usb::kErrorBusy}, {1, usb::kErrorAccess}};
    fake.add(d);
    const Outcome o = search(fake);
    ASSERT_TRUE(o.opened) << o.errors;
    EXPECT_EQ(o.interfaceNumber, 2);
    EXPECT_NE(o.errors.find("[USBTMC] libusb_claim_interface if=0 LIBUSB_ERROR_BUSY\n"), std::string::npos);
    EXPECT_NE(o.errors.find("[USBTMC] libusb_claim_interface if=1 LIBUSB_ERROR_ACCESS\n"), std::string::npos);
    EXPECT_FALSE(has(o.journal, "release 0")) << "a refused claim holds nothing to release";
}

TEST_F(UsbtmcSearch, EndpointsDecideTheAlternateSetting) {
    // Setting 0 has no IN endpoint; setting 1 has two bulk OUT endpoints (the
    // later one counts) and an interrupt IN besides its bulk IN.
    UsbInterfaceDescriptor iface{
        {alt(0, 0, 0xFE, 0x03, {{0x01, kBulk}, {0x83, kInterrupt}}),
         alt(0, 1, 0xFE, 0x03, {{0x01, kBulk}, {0x83, kInterrupt}, {0x02, kBulk}, {0x84, kBulk}})}};
    fake.add(device(0xF4EC, 0x1203, {UsbConfigDescriptor{1, {iface}}}));
    const Outcome o = search(fake);
    ASSERT_TRUE(o.opened) << o.errors;
    EXPECT_EQ(o.out, 0x02);
    // 0x83 is also an IN endpoint, but an interrupt one, so it must not be taken.
    EXPECT_EQ(o.in, 0x84);
    // Setting 0 is selected although it turns out unusable, so the endpoints are judged after the
    // selection.
    EXPECT_TRUE(has(o.journal, "alt 0 0"));
    EXPECT_TRUE(has(o.journal, "alt 0 1"));
}

TEST_F(UsbtmcSearch, SetsAConfigurationOnlyWhenAnotherIsActive) {
    // A lone bulk OUT endpoint: the class fits but the pair is incomplete, which drives the search
    // on to configuration 2.
    UsbConfigDescriptor unusable{1, {UsbInterfaceDescriptor{{alt(0, 0, 0xFE, 0x03, {{0x01, kBulk}})}}}};
    UsbConfigDescriptor usable{2, {UsbInterfaceDescriptor{{alt(0, 0, 0xFE, 0x03, kPair)}}}};
    FakeUsbDevice d = device(0xF4EC, 0x1206, {unusable, usable});
    fake.add(d);
    const Outcome o = search(fake);
    ASSERT_TRUE(o.opened) << o.errors;
    // Configuration 1 is active: it is kept as it is; 2 has to be set.
    EXPECT_FALSE(has(o.journal, "set-configuration 1"));
    EXPECT_TRUE(has(o.journal, "set-configuration 2"));
}

TEST_F(UsbtmcSearch, OtherVendorsAndUnreadableConfigurationsAreSkipped) {
    UsbConfigDescriptor config{1, {UsbInterfaceDescriptor{{alt(0, 0, 0xFE, 0x03, kPair)}}}};
    fake.add(device(0x0483, 0x5740, {config}, "/dev/bus/usb/001/003"));
    FakeUsbDevice broken = device(0xF4EC, 0x1206, {config}, "/dev/bus/usb/001/004");
    // Counted by position from 0; the configuration's own value is 1.
    broken.unreadableConfigs = {0};
    fake.add(broken);
    const Outcome o = search(fake);
    EXPECT_FALSE(o.opened);
    EXPECT_FALSE(has(o.journal, "open /dev/bus/usb/001/003")) << "another vendor's device is never opened";
    // The device was opened before its configuration proved unreadable, so it has to be closed
    // again with nothing claimed.
    EXPECT_TRUE(has(o.journal, "close /dev/bus/usb/001/004"));
    EXPECT_FALSE(has(o.journal, "claim 0"));
    EXPECT_EQ(o.journal.back(), "exit");
    EXPECT_NE(o.errors.find(
                  "[USBTMC] libusb: no usable bulk IN/OUT for Siglent VID (tried USBTMC class + any bulk)\n"),
              std::string::npos);
}

// The three failures share one fake, so each is reset to 0 before the next is set up; otherwise
// the earlier one would hide it.
TEST_F(UsbtmcSearch, FailuresToStartOrOpen) {
    fake.setInitResult(usb::kErrorOther);
    Outcome o = search(fake);
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(o.errors, "[USBTMC] libusb_init failed\n");

    fake.setInitResult(0);
    fake.setListResult(usb::kErrorIo);
    o = search(fake);
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(o.errors, "") << "a failed listing is quiet";

    fake.setListResult(0);
    // No configurations are needed, since the open is refused before any could be read.
    FakeUsbDevice busy = device(0xF4EC, 0x1206, {});
    busy.openResult = usb::kErrorBusy;
    fake.add(busy);
    o = search(fake);
    EXPECT_NE(o.errors.find("[USBTMC] libusb_open Siglent PID=0x1206 LIBUSB_ERROR_BUSY\n"),
              std::string::npos);
}

TEST_F(UsbtmcSearch, MissingPermissionIsExplainedOncePerDevice) {
    UsbConfigDescriptor config{1, {UsbInterfaceDescriptor{{alt(0, 0, 0xFE, 0x03, kPair)}}}};
    FakeUsbDevice denied = device(0xF4EC, 0x1206, {config}, "/dev/bus/usb/003/007");
    denied.openResult = usb::kErrorAccess;
    fake.add(denied);
    // Shared by both searches, unlike the one-argument search, because it carries what has already
    // been explained.
    UsbtmcSearchMemory memory;
    const Outcome first = search(fake, memory);
    EXPECT_FALSE(first.opened);
    EXPECT_NE(first.errors.find(
                  "[USBTMC] libusb_open Siglent PID=0x1206 LIBUSB_ERROR_ACCESS: no permission to open "
                  "/dev/bus/usb/003/007; the udev rule 60-mervane-usbtmc.rules grants it"),
              std::string::npos)
        << first.errors;
    const Outcome second = search(fake, memory);
    // Looks for the error name alone, so other lines may still be printed by the second search.
    EXPECT_EQ(second.errors.find("LIBUSB_ERROR_ACCESS"), std::string::npos) << second.errors;
}

} // namespace
