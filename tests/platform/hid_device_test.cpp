// The hidraw layer over a fake sysfs tree: what enumeration reads, opening a
// node (a simulated device's socket, a node another process holds, a lock
// file that cannot be opened), reports both ways and the hang-up of an
// unplugged device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/hid_device.h"
#include "tests/support/hid_rig.h"

namespace {

using hidtest::HidRig;
using namespace std::chrono_literals;

// Echoes every output report back as an input report.
class Echo : public sim::HidInstrument {
  public:
    // The report goes back byte for byte, its leading report number included.
    void onOutput(const uint8_t* report, size_t length, sim::HidSimPort& port) override {
        port.input(report, length);
    }
};

TEST(HidDevice, EnumerationReadsIdsInterfacesDescriptorsAndNames) {
    HidRig rig;
    const sim::SimUsbDevice meter{0x2E3C, 0x5558, "FNB58"};
    const std::string usb = rig.sysfs.addUsbDevice(meter);
    rig.sysfs.addHidFunction(usb, meter, {0, false});
    rig.sysfs.addHidFunction(usb, meter, {2, true});
    // The name is compared in full below, so a product string cut short anywhere before its 130th
    // character fails the test.
    const std::string longName(130, 'X');
    rig.sysfs.addUsbDevice({0x1234, 0xABCD, longName.c_str()});
    // Going past hidraw9 is deliberate: sorted as text, hidraw10 would come before hidraw2. The
    // long-named device has no HID function and so takes no hidraw number.
    for (int i = 0; i < 9; ++i)
        rig.sysfs.addHidDevice({0x10C4, 0xEA80, ""}); // hidraw2 to hidraw10

    hid::Backend& b = hid::backend();
    const std::vector<hid::HidDeviceInfo> hids = b.hidDevices();
    // Two interfaces of the meter and nine single devices make 11 nodes.
    ASSERT_EQ(hids.size(), 11u);
    EXPECT_EQ(hids[0].node, rig.sysfs.devRoot() + "/hidraw0");
    EXPECT_EQ(hids[0].vendorId, 0x2E3C);
    EXPECT_EQ(hids[0].productId, 0x5558);
    EXPECT_EQ(hids[0].interfaceNumber, 0);
    EXPECT_FALSE(hids[0].vendorUsagePage);
    EXPECT_EQ(hids[1].interfaceNumber, 2);
    EXPECT_TRUE(hids[1].vendorUsagePage);
    EXPECT_EQ(hids[0].product, "FNB58");
    // Both interfaces of the meter name the same USB device, which is how they can be told to
    // belong together; hids[2] is the first of the separate devices.
    EXPECT_EQ(hids[0].usbDevice, hids[1].usbDevice);
    EXPECT_NE(hids[0].usbDevice, hids[2].usbDevice);
    EXPECT_EQ(hids[9].node, rig.sysfs.devRoot() + "/hidraw9"); // by number, not by text
    EXPECT_EQ(hids[10].node, rig.sysfs.devRoot() + "/hidraw10");

    const std::vector<hid::UsbDeviceInfo> usbs = b.usbDevices(); // interfaces are not devices
    // Also 11, but made up differently: the meter once, the long-named device and the nine others.
    ASSERT_EQ(usbs.size(), 11u);
    bool sawLong = false;
    for (const auto& u : usbs)
        sawLong = sawLong || (u.vendorId == 0x1234 && u.product == longName);
    EXPECT_TRUE(sawLong);
}

TEST(HidDevice, ASocketNodeCarriesReportsAndItsClosingIsAnUnplug) {
    HidRig rig;
    auto& plugged = rig.plug({0x2E3C, 0x5558, "FNB58"}, std::make_unique<Echo>());
    // Both start at values that success does not give, so the check for None below proves that
    // open wrote the result.
    hid::OpenError error = hid::OpenError::Other;
    int err = -1;
    auto device = hid::backend().open(hid::backend().hidDevices().at(0), &error, &err);
    ASSERT_TRUE(device) << hid::describe("open", plugged.node, err);
    EXPECT_EQ(error, hid::OpenError::None);

    const uint8_t data[] = {0xAA, 0x83};
    // The report number is passed apart from the data here and is put in front of it on the way
    // out: 0 with AA 83 travels as 00 AA 83.
    ASSERT_TRUE(device->writeOutput(0x00, data, sizeof data, &err));
    // A feature report carries its number as the first byte of the buffer, so the port sees these
    // two bytes unchanged.
    const uint8_t feature[] = {0x41, 0x01};
    ASSERT_TRUE(device->setFeature(feature, sizeof feature, &err));
    std::vector<std::vector<uint8_t>> got;
    const auto collect = [&](const uint8_t* r, size_t n) { got.emplace_back(r, r + n); };
    // A pump that delivers no report still returns true; false means that the device is gone. So
    // the loop may go round several times before the echo arrives.
    for (int i = 0; i < 100 && got.empty(); ++i)
        ASSERT_TRUE(device->pump(20ms, true, collect));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{0x00, 0xAA, 0x83})); // the report number comes first
    // Nothing is sent back for a feature report, so the test waits until the simulated port has
    // recorded it.
    ASSERT_TRUE(
        testenv::waitUntil([&] { return !plugged.port->features().empty(); }, testenv::kEventuallyMs));
    EXPECT_EQ(plugged.port->features()[0], (std::vector<uint8_t>{0x41, 0x01}));

    rig.unplug(plugged);
    bool present = true;
    // The hang-up may take more than one pump to show, so present holds the latest answer and the
    // wait ends at the first false.
    testenv::waitUntil([&] { return !(present = device->pump(50ms, false, collect)); },
                       testenv::kEventuallyMs, 0);
    EXPECT_FALSE(present);
    // Writing to the closed socket has to come back as an error code; a SIGPIPE with its default
    // action would end the whole test program.
    EXPECT_FALSE(device->writeOutput(0x00, data, sizeof data, &err));
    EXPECT_EQ(err, EPIPE);
}

// A simulated node is held as a real one is: a second opener finds it busy
// until the first lets go.
TEST(HidDevice, ASimulatedNodeIsBusyWhileAnotherOpenerHoldsIt) {
    HidRig rig;
    rig.plug({0x2E3C, 0x5558, "FNB58"}, std::make_unique<Echo>());
    const hid::HidDeviceInfo info = hid::backend().hidDevices().at(0);
    hid::OpenError error = hid::OpenError::Other;
    int err = -1;
    auto first = hid::backend().open(info, &error, &err);
    ASSERT_TRUE(first) << hid::describe("open", info.node, err);

    // Both openers live in this one process, so the lock has to belong to the open handle. A lock
    // owned by the process, like a POSIX record lock, would let the second one in.
    EXPECT_FALSE(hid::backend().open(info, &error, &err));
    EXPECT_EQ(error, hid::OpenError::Busy);
    EXPECT_EQ(err, EWOULDBLOCK);

    // Destroying the device is what releases the node; the next open must also replace the earlier
    // Busy with None.
    first.reset();
    auto second = hid::backend().open(info, &error, &err);
    EXPECT_TRUE(second) << hid::describe("open", info.node, err);
    EXPECT_EQ(error, hid::OpenError::None);
}

// A server of the socket seam that keeps no lock file beside its node is
// connected all the same, without a lock.
TEST(HidDevice, ASocketNodeWithoutALockFileIsConnected) {
    HidRig rig;
    const std::string node = rig.sysfs.addHidDevice({0x2E3C, 0x5558, "FNB58"});
    // SOCK_SEQPACKET keeps message boundaries, so one send is one report at the other end.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array, and the copy below includes the terminating NUL, so the path must
    // be strictly shorter than the array.
    ASSERT_LT(node.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, node.c_str(), node.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Confirms the premise: binding the socket made a node but no lock file.
    ASSERT_NE(::access((node + hid::kSocketLockSuffix).c_str(), F_OK), 0);

    hid::OpenError error = hid::OpenError::Other;
    int err = -1;
    auto device = hid::backend().open(hid::backend().hidDevices().at(0), &error, &err);
    ASSERT_TRUE(device) << hid::describe("open", node, err);
    EXPECT_EQ(error, hid::OpenError::None);

    // The connection already waits in the listen backlog, which is why open could succeed before
    // anything was accepted.
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    const uint8_t report[] = {0x00, 0x42};
    ASSERT_EQ(::send(server, report, sizeof report, 0), static_cast<ssize_t>(sizeof report));
    std::vector<uint8_t> got;
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            // A pump may return without a report, so it is repeated until the callback has stored
            // one.
            device->pump(20ms, true, [&](const uint8_t* r, size_t n) { got.assign(r, r + n); });
            return !got.empty();
        },
        5000));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x42}));
    device.reset();
    ::close(server);
    ::close(listener);
}

// Only a missing lock file lets a socket node be connected without its lock:
// one that is there but cannot be opened refuses the connection, with the
// reason.
TEST(HidDevice, ALockFileThatCannotBeOpenedRefusesTheConnection) {
    HidRig rig;
    auto& plugged = rig.plug({0x2E3C, 0x5558, "FNB58"}, std::make_unique<Echo>());
    const std::string lock = plugged.node + hid::kSocketLockSuffix;
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    // Opening a link that points to itself fails with ELOOP, even for root, whom a file without
    // permissions would not stop.
    ASSERT_EQ(::symlink(lock.c_str(), lock.c_str()), 0); // a loop

    // Seeded with the values of success, so the failing open has to overwrite both.
    hid::OpenError error = hid::OpenError::None;
    int err = 0;
    EXPECT_FALSE(hid::backend().open(hid::backend().hidDevices().at(0), &error, &err));
    EXPECT_EQ(error, hid::OpenError::Other);
    EXPECT_EQ(hid::describe("open", plugged.node, err),
              "open " + plugged.node + ": Too many levels of symbolic links");
}

TEST(HidDevice, ANodeAnotherProcessHoldsIsBusyAndAMissingOneIsNotFound) {
    HidRig rig;
    const std::string node = rig.sysfs.addHidDevice({0x10C4, 0xEA80, "CP2110"});
    // An ordinary file takes the place of the device node, so this open does not go through a
    // socket.
    std::ofstream(node).put('\0');
    const int holder = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock conflicts between separate opens of a file even inside one process, so this descriptor
    // can play the other process.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    hid::OpenError error = hid::OpenError::None;
    int err = 0;
    // Enumeration still lists the node while it is held; only opening it is refused.
    const hid::HidDeviceInfo info = hid::backend().hidDevices().at(0);
    EXPECT_FALSE(hid::backend().open(info, &error, &err));
    EXPECT_EQ(error, hid::OpenError::Busy);
    ::close(holder);

    // Everything but the node path stays valid, so NotFound can only come from the missing node.
    hid::HidDeviceInfo gone = info;
    gone.node = rig.sysfs.devRoot() + "/hidraw99";
    EXPECT_FALSE(hid::backend().open(gone, &error, &err));
    EXPECT_EQ(error, hid::OpenError::NotFound);
    EXPECT_EQ(hid::describe("open", gone.node, err), "open " + gone.node + ": No such file or directory");
}

} // namespace
