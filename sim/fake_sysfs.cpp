#include "sim/fake_sysfs.h"

#include <filesystem>
#include <fstream>

#include "base/number_text.h"
#include "platform/hid_device.h"
#include "sim/socket_path.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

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
    return vendorPage ? std::string(reinterpret_cast<const char*>(kVendor), sizeof kVendor)
                      : std::string(reinterpret_cast<const char*>(kDesktop), sizeof kDesktop);
}

// Marks a tree as one that a simulator built, so that a simulator started
// at the same place later may clear it.
constexpr const char* kTreeMark = ".mervane-sim-tree";

// The entries of a folder; empty when it cannot be read (error set).
std::vector<fs::path> entriesOf(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

bool isLockFile(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string suffix = hid::kSocketLockSuffix;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

FakeSysfs::FakeSysfs(std::string root) : root_(std::move(root)) {
    fs::create_directories(sysRoot() + "/devices/usb1");
    fs::create_directories(sysRoot() + "/bus/usb/devices");
    fs::create_directories(sysRoot() + "/class/hidraw");
    fs::create_directories(devRoot());
    writeFile(fs::path(sysRoot()) / kTreeMark, "mervane-sim\n");
}

FakeSysfs::~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(sysRoot(), ec);
    fs::remove_all(devRoot(), ec);
    fs::remove(root_, ec); // fails, as it should, while anything else is in it
}

bool FakeSysfs::prepareRoot(const std::string& root, std::string& error) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (!fs::exists(status)) return true;
    if (!fs::is_directory(status)) {
        error = root + " exists and is not a folder; it is left alone";
        return false;
    }
    const std::vector<fs::path> entries = entriesOf(root, ec);
    if (ec) {
        error = "read " + root + ": " + ec.message();
        return false;
    }
    if (entries.empty()) return true;

    const fs::path sys = fs::path(root) / "sys", dev = fs::path(root) / "dev";
    bool tree = fs::is_regular_file(fs::symlink_status(sys / kTreeMark, ec));
    for (const fs::path& entry : entries)
        tree = tree && (entry.filename() == "sys" || entry.filename() == "dev");
    std::vector<fs::path> nodes;
    if (tree) nodes = entriesOf(dev, ec);
    for (const fs::path& node : nodes) {
        const fs::file_status s = fs::symlink_status(node, ec);
        tree = tree && (fs::is_socket(s) || (fs::is_regular_file(s) && isLockFile(node)));
    }
    if (!tree) {
        error = root + " holds files of its own; they are left alone (choose a new or empty folder)";
        return false;
    }
    for (const fs::path& node : nodes) {
        if (fs::is_socket(fs::symlink_status(node, ec)) && socketServed(node.string())) {
            error = "another simulator serves " + node.string();
            return false;
        }
    }
    fs::remove_all(sys, ec);
    if (!ec) fs::remove_all(dev, ec);
    if (ec) {
        error = "clear the old tree in " + root + ": " + ec.message();
        return false;
    }
    return true;
}

std::string FakeSysfs::addUsbDevice(const SimUsbDevice& device) {
    const std::string name = "1-" + std::to_string(nextPort_++);
    const fs::path dir = fs::path(sysRoot()) / "devices/usb1" / name;
    fs::create_directories(dir);
    writeFile(dir / "idVendor", cFormat("%04x\n", device.vendorId));
    writeFile(dir / "idProduct", cFormat("%04x\n", device.productId));
    if (*device.product) writeFile(dir / "product", std::string(device.product) + "\n");
    fs::create_directory_symlink("../../../devices/usb1/" + name,
                                 fs::path(sysRoot()) / "bus/usb/devices" / name);
    return name;
}

std::string FakeSysfs::addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                                      const SimHidFunction& function) {
    const std::string interfaceName = usbName + ":1." + std::to_string(function.interfaceNumber);
    const std::string hidName =
        cFormat("0003:%04X:%04X.%04X", device.vendorId, device.productId, nextHidSerial_++);
    const std::string hidraw = "hidraw" + std::to_string(nextHidraw_++);
    const std::string relative = "devices/usb1/" + usbName + "/" + interfaceName;
    const fs::path interfaceDir = fs::path(sysRoot()) / relative;
    const fs::path hidDir = interfaceDir / hidName;
    fs::create_directories(hidDir / "hidraw" / hidraw);
    writeFile(interfaceDir / "bInterfaceNumber", cFormat("%02x\n", function.interfaceNumber));
    if (!fs::exists(fs::path(sysRoot()) / "bus/usb/devices" / interfaceName))
        fs::create_directory_symlink("../../../" + relative,
                                     fs::path(sysRoot()) / "bus/usb/devices" / interfaceName);
    writeFile(hidDir / "uevent",
              cFormat("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n", device.vendorId, device.productId) +
                  "HID_NAME=" + std::string(device.product) + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n");
    writeFile(hidDir / "report_descriptor", reportDescriptor(function.vendorUsagePage));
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
        fs::remove(fs::path(sysRoot()) / "class/hidraw" / it->name, ec);
        it = hidraws_.erase(it);
    }
    for (const auto& entry : fs::directory_iterator(fs::path(sysRoot()) / "bus/usb/devices", ec)) {
        const std::string name = entry.path().filename().string();
        if (name == usbName || name.rfind(usbName + ":", 0) == 0) fs::remove(entry.path(), ec);
    }
    fs::remove_all(fs::path(sysRoot()) / "devices/usb1" / usbName, ec);
}

} // namespace sim
