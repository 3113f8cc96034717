/*
 * Builds a directory tree laid out like Linux sysfs, so that code scanning for USB and HID devices
 * can run against an ordinary folder. Real directories sit under devices/usb1, and the bus and
 * class folders hold only relative symlinks into them. A USB device is added first, and the name
 * it gets ties its HID functions to it. Each function is also recorded in hidraws_, which removal
 * needs to find its class link again. The whole tree goes when the object does.
 */
#include "tests/sim/fake_sysfs.h"

#include <filesystem>
#include <fstream>

#include "base/number_text.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Replaces any earlier content. The parent directory must already exist, because opening a stream
// creates none.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A report descriptor that opens in the vendor page 0xFF00, or in the generic
// desktop page (as a keyboard or mouse function would).
std::string reportDescriptor(bool vendorPage) {
    static const unsigned char kVendor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                            0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};
    static const unsigned char kDesktop[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0,
                                             0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0xC0};
    // The length is passed explicitly because the tables contain zero bytes: read as a C string,
    // kVendor would end after its first byte.
    return vendorPage ? std::string(reinterpret_cast<const char*>(kVendor), sizeof kVendor)
                      : std::string(reinterpret_cast<const char*>(kDesktop), sizeof kDesktop);
}

} // namespace

FakeSysfs::FakeSysfs(std::string root) : root_(std::move(root)) {
    fs::create_directories(sysRoot() + "/devices/usb1");
    fs::create_directories(sysRoot() + "/bus/usb/devices");
    fs::create_directories(sysRoot() + "/class/hidraw");
    fs::create_directories(devRoot());
}

FakeSysfs::~FakeSysfs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string FakeSysfs::addUsbDevice(const SimUsbDevice& device) {
    // Numbers only go up, so a device added again after removal gets a new name and callers must
    // use the one returned.
    const std::string name = "1-" + std::to_string(nextPort_++);
    const fs::path dir = fs::path(sysRoot()) / "devices/usb1" / name;
    fs::create_directories(dir);
    writeFile(dir / "idVendor", cFormat("%04x\n", device.vendorId));
    writeFile(dir / "idProduct", cFormat("%04x\n", device.productId));
    // An empty product string leaves the file out, as sysfs does for a device without one.
    if (*device.product) writeFile(dir / "product", std::string(device.product) + "\n");
    fs::create_directory_symlink("../../../devices/usb1/" + name,
                                 fs::path(sysRoot()) / "bus/usb/devices" / name);
    return name;
}

std::string FakeSysfs::addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                                      const SimHidFunction& function) {
    const std::string interfaceName = usbName + ":1." + std::to_string(function.interfaceNumber);
    // Product and vendor ids alone would collide for two functions of one device, so the running
    // serial keeps the directory names apart.
    const std::string hidName =
        cFormat("0003:%04X:%04X.%04X", device.vendorId, device.productId, nextHidSerial_++);
    const std::string hidraw = "hidraw" + std::to_string(nextHidraw_++);
    const std::string relative = "devices/usb1/" + usbName + "/" + interfaceName;
    const fs::path interfaceDir = fs::path(sysRoot()) / relative;
    const fs::path hidDir = interfaceDir / hidName;
    fs::create_directories(hidDir / "hidraw" / hidraw);
    writeFile(interfaceDir / "bInterfaceNumber", cFormat("%02x\n", function.interfaceNumber));
    // Two functions may share an interface number. The link then exists already, and creating it
    // again would throw.
    if (!fs::exists(fs::path(sysRoot()) / "bus/usb/devices" / interfaceName))
        fs::create_directory_symlink("../../../" + relative,
                                     fs::path(sysRoot()) / "bus/usb/devices" / interfaceName);
    // Ids are padded to eight digits here but to four in the directory name: vendor 0x0483 gives
    // 00000483 and 0483.
    writeFile(hidDir / "uevent",
              cFormat("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n", device.vendorId, device.productId) +
                  "HID_NAME=" + std::string(device.product) + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n");
    writeFile(hidDir / "report_descriptor", reportDescriptor(function.vendorUsagePage));
    // Relative to its own folder, the link climbs from hidrawN through hidraw and hidDir to the
    // interface directory, then enters hidName.
    fs::create_directory_symlink("../../../" + hidName, hidDir / "hidraw" / hidraw / "device");
    fs::create_directory_symlink("../../" + relative + "/" + hidName + "/hidraw/" + hidraw,
                                 fs::path(sysRoot()) / "class/hidraw" / hidraw);
    hidraws_.push_back({usbName, hidraw});
    return devRoot() + "/" + hidraw;
}

std::string FakeSysfs::addHidDevice(const SimUsbDevice& device, const SimHidFunction& function) {
    return addHidFunction(addUsbDevice(device), device, function);
}

void FakeSysfs::removeUsbDevice(const std::string& usbName) {
    std::error_code ec;
    for (auto it = hidraws_.begin(); it != hidraws_.end();) {
        if (it->usbName != usbName) {
            ++it;
            continue;
        }
        // Removes the link itself, not its target. The class link's name doesn't contain the USB
        // name, hence the lookup through hidraws_.
        fs::remove(fs::path(sysRoot()) / "class/hidraw" / it->name, ec);
        it = hidraws_.erase(it);
    }
    for (const auto& entry : fs::directory_iterator(fs::path(sysRoot()) / "bus/usb/devices", ec)) {
        const std::string name = entry.path().filename().string();
        // The colon limits the prefix match to this device's interfaces: removing 1-1 takes
        // 1-1:1.0 but leaves 1-10:1.0.
        if (name == usbName || name.rfind(usbName + ":", 0) == 0) fs::remove(entry.path(), ec);
    }
    fs::remove_all(fs::path(sysRoot()) / "devices/usb1" / usbName, ec);
}

} // namespace sim
