#include "sim/fake_sysfs.h"

#include <algorithm>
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
// at the same place later may clear it. Its first line is kTreeMarkHeader;
// each further line names one thing the simulator made, relative to the root,
// written as it is made, so that a killed simulator's mark lists all it made.
// The line kRootMadeLine says that the root itself was made too.
constexpr const char* kTreeMark = ".mervane-sim-tree";
constexpr const char* kTreeMarkHeader = "mervane-sim";
constexpr const char* kRootMadeLine = ".";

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

// A line of a mark names something in sys or dev of the tree, never a way
// out of it.
bool isTreeEntry(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    const fs::path first = *relative.begin();
    if (first != "sys" && first != "dev") return false;
    for (const fs::path& part : relative)
        if (part == ".." || part == ".") return false;
    return true;
}

// What a mark lists; false when the file is no mark. A last line that a kill
// cut short is left out.
bool readMark(const fs::path& mark, std::vector<std::string>& made, bool& rootMade) {
    std::ifstream in(mark);
    std::string line;
    if (!std::getline(in, line) || line != kTreeMarkHeader) return false;
    while (std::getline(in, line) && !in.eof()) {
        if (line == kRootMadeLine)
            rootMade = true;
        else if (isTreeEntry(line))
            made.push_back(line);
    }
    return true;
}

// Removes what was made, newest first; a folder goes only when it is empty,
// so whatever someone else put in it stays, and the folder with it.
void removeMade(const fs::path& root, const std::vector<std::string>& made) {
    std::error_code ec;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        fs::remove(root / *it, ec);
}

} // namespace

FakeSysfs::FakeSysfs(std::string root) : root_(std::move(root)) {
    std::error_code ec;
    fs::path missing = fs::path(root_);
    if (!missing.has_filename()) missing = missing.parent_path();
    for (; !missing.empty() && !fs::exists(fs::symlink_status(missing, ec));
         missing = missing.parent_path()) {
        madeAbove_.push_back(missing.string());
        if (missing == missing.parent_path()) break;
    }
    fs::create_directories(root_);
    makeFolders("sys");
    // The mark lists what was made before it, itself, and from then on all
    // the rest as it is made. It is always ours, also when an earlier one was there.
    const std::string mark = std::string("sys/") + kTreeMark;
    std::string listed = std::string(kTreeMarkHeader) + "\n";
    if (!madeAbove_.empty()) listed += std::string(kRootMadeLine) + "\n";
    for (const std::string& m : made_)
        listed += m + "\n";
    writeFile(fs::path(root_) / mark, listed + mark + "\n");
    made_.push_back(mark);
    marked_ = true;
    makeFolders("sys/devices/usb1");
    makeFolders("sys/bus/usb/devices");
    makeFolders("sys/class/hidraw");
    makeFolders("dev");
}

FakeSysfs::~FakeSysfs() {
    removeMade(root_, made_);
    std::error_code ec;
    for (const std::string& folder : madeAbove_)
        if (!fs::remove(folder, ec)) break; // not empty: it stays, and so does what holds it
}

void FakeSysfs::makeFolders(const std::string& relative) {
    fs::path path;
    for (const fs::path& part : fs::path(relative)) {
        path /= part;
        if (fs::create_directory(fs::path(root_) / path)) noteMade(path.string());
    }
}

void FakeSysfs::makeFile(const std::string& relative, const std::string& content) {
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(fs::path(root_) / relative, ec));
    writeFile(fs::path(root_) / relative, content);
    if (!existed) noteMade(relative);
}

void FakeSysfs::makeLink(const std::string& target, const std::string& relative) {
    fs::create_directory_symlink(target, fs::path(root_) / relative);
    noteMade(relative);
}

void FakeSysfs::noteMade(const std::string& relative) {
    made_.push_back(relative);
    if (marked_) std::ofstream(fs::path(sysRoot()) / kTreeMark, std::ios::app) << relative << '\n';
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
    std::vector<std::string> made;
    bool rootMade = false;
    bool tree = fs::is_regular_file(fs::symlink_status(sys / kTreeMark, ec)) &&
                readMark(sys / kTreeMark, made, rootMade) && !made.empty();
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
    // The nodes' sockets and lock files were their servers'; the rest is
    // what the mark lists.
    for (const fs::path& node : nodes) {
        if (!fs::remove(node, ec) && ec) {
            error = "clear the old tree in " + root + ": " + ec.message();
            return false;
        }
    }
    removeMade(root, made);
    // A root that a simulator made goes too, when nothing else is in it: the
    // tree built now makes it again, and removes it at its end.
    if (rootMade) fs::remove(root, ec);
    return true;
}

std::string FakeSysfs::addUsbDevice(const SimUsbDevice& device) {
    const std::string name = "1-" + std::to_string(nextPort_++);
    const std::string dir = "sys/devices/usb1/" + name;
    makeFolders(dir);
    makeFile(dir + "/idVendor", cFormat("%04x\n", device.vendorId));
    makeFile(dir + "/idProduct", cFormat("%04x\n", device.productId));
    if (*device.product) makeFile(dir + "/product", std::string(device.product) + "\n");
    makeLink("../../../devices/usb1/" + name, "sys/bus/usb/devices/" + name);
    return name;
}

std::string FakeSysfs::addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                                      const SimHidFunction& function) {
    const std::string interfaceName = usbName + ":1." + std::to_string(function.interfaceNumber);
    const std::string hidName =
        cFormat("0003:%04X:%04X.%04X", device.vendorId, device.productId, nextHidSerial_++);
    const std::string hidraw = "hidraw" + std::to_string(nextHidraw_++);
    const std::string relative = "devices/usb1/" + usbName + "/" + interfaceName;
    const std::string interfaceDir = "sys/" + relative;
    const std::string hidDir = interfaceDir + "/" + hidName;
    makeFolders(hidDir + "/hidraw/" + hidraw);
    makeFile(interfaceDir + "/bInterfaceNumber", cFormat("%02x\n", function.interfaceNumber));
    if (!fs::exists(fs::path(sysRoot()) / "bus/usb/devices" / interfaceName))
        makeLink("../../../" + relative, "sys/bus/usb/devices/" + interfaceName);
    makeFile(hidDir + "/uevent",
             cFormat("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n", device.vendorId, device.productId) +
                 "HID_NAME=" + std::string(device.product) + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n");
    makeFile(hidDir + "/report_descriptor", reportDescriptor(function.vendorUsagePage));
    makeLink("../../../" + hidName, hidDir + "/hidraw/" + hidraw + "/device");
    makeLink("../../" + relative + "/" + hidName + "/hidraw/" + hidraw, "sys/class/hidraw/" + hidraw);
    hidraws_.push_back({usbName, hidraw});
    return devRoot() + "/" + hidraw;
}

std::string FakeSysfs::addHidDevice(const SimUsbDevice& device, const SimHidFunction& function) {
    return addHidFunction(addUsbDevice(device), device, function);
}

void FakeSysfs::removeUsbDevice(const std::string& usbName) {
    std::vector<std::string> entries; // its hidraw entries, its folder and its bus entries
    for (auto it = hidraws_.begin(); it != hidraws_.end();) {
        if (it->usbName != usbName) {
            ++it;
            continue;
        }
        entries.push_back("sys/class/hidraw/" + it->name);
        it = hidraws_.erase(it);
    }
    const std::string folder = "sys/devices/usb1/" + usbName;
    const std::string bus = "sys/bus/usb/devices/" + usbName;
    const auto belongs = [&](const std::string& m) {
        return m == folder || m.rfind(folder + "/", 0) == 0 || m == bus || m.rfind(bus + ":", 0) == 0 ||
               std::find(entries.begin(), entries.end(), m) != entries.end();
    };
    std::vector<std::string> gone;
    for (auto it = made_.begin(); it != made_.end();) {
        if (!belongs(*it)) {
            ++it;
            continue;
        }
        gone.push_back(*it);
        it = made_.erase(it);
    }
    removeMade(root_, gone);
}

} // namespace sim
