// A sysfs tree in a folder of its own, laid out as the kernel lays out USB
// devices and their hidraw nodes, with a device folder beside it for the nodes
// themselves: the program's hidraw layer reads it in place of /sys and /dev
// (MERVANE_SYSFS_ROOT and MERVANE_DEVICE_DIR). A simulated device serves its
// node as a Unix socket there (hid_sim_port.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SimUsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    const char* product = ""; // empty: the device has no product string
};

struct SimHidFunction {
    int interfaceNumber = 0;
    bool vendorUsagePage = true; // else the descriptor starts in the generic desktop page
};

class FakeSysfs {
  public:
    // Makes root/sys and root/dev, and root itself when it does not exist.
    // The destructor removes what it made and nothing else: a folder only
    // when it is empty, so root stays when it was there before or when
    // anything of someone else's is in it. A mark in sys lists what was made,
    // as it is made, for prepareRoot to clear after a kill.
    explicit FakeSysfs(std::string root);
    ~FakeSysfs();

    // Readies root for a tree at a place the user chose: a folder that does
    // not exist yet or is empty, or one that holds nothing but sys and dev of
    // a tree that a simulator built and left behind (killed): what its mark
    // lists and the sockets in dev are cleared, anything else in sys stays.
    // Refused, false with error saying why: anything else in root (files of
    // the user's own are never touched), or a tree whose node another
    // simulator serves.
    static bool prepareRoot(const std::string& root, std::string& error);
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::string sysRoot() const { return root_ + "/sys"; }
    std::string devRoot() const { return root_ + "/dev"; }

    // A USB device under bus/usb/devices; returns its name (e.g. "1-3").
    std::string addUsbDevice(const SimUsbDevice& device);
    // A HID function of that device with its hidraw entry; returns the node
    // path in the device folder (nothing is created there).
    std::string addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                               const SimHidFunction& function);
    // Both at once: the usual single-interface device. Returns the node path.
    std::string addHidDevice(const SimUsbDevice& device, const SimHidFunction& function = {});
    // Unplugs the device: its folder, its bus entry and its hidraw entries go.
    void removeUsbDevice(const std::string& usbName);

  private:
    // Paths below are relative to root; each thing made is noted.
    void makeFolders(const std::string& relative);
    void makeFile(const std::string& relative, const std::string& content);
    void makeLink(const std::string& target, const std::string& relative);
    void noteMade(const std::string& relative);

    std::string root_;
    std::vector<std::string> madeAbove_; // root and the folders above it that we made, deepest first
    std::vector<std::string> made_;      // below root, in the order made
    bool marked_ = false;                // the mark is written: what is made is listed there too
    int nextPort_ = 1;
    int nextHidraw_ = 0;
    int nextHidSerial_ = 1;
    struct Hidraw {
        std::string usbName;
        std::string name;
    };
    std::vector<Hidraw> hidraws_;
};

} // namespace sim
