// A sysfs tree in a folder of its own, laid out as the kernel lays out USB
// devices and their hidraw nodes, with a device folder beside it for the nodes
// themselves: the program's hidraw layer reads it in place of /sys and /dev
// (MERVANE_SYSFS_ROOT and MERVANE_DEVICE_DIR). A simulated device serves its
// node as a Unix socket there (hid_sim_port.h).
#pragma once

#include <cstdint>
#include <memory>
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

// A folder made for a tree, known by its identity: a folder of the same name
// made later by someone else is not it.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
};

class FakeSysfs {
  public:
    // Makes root/sys and root/dev, and root itself (and the folders above it)
    // when it does not exist; the root is held (an exclusive flock on it) for
    // as long as the tree lives. The destructor removes what it made and
    // nothing else: a folder only when it is empty, so root stays when it was
    // there before or when anything of someone else's is in it. A mark in sys
    // lists what was made, as it is made, for takePlace to clear after a kill.
    // Nothing is made, written or removed through a symbolic link or in a
    // folder of another user's. Throws std::filesystem::filesystem_error when
    // the root cannot be made or held.
    explicit FakeSysfs(std::string root);
    ~FakeSysfs();

    // A tree at a place the user chose: a folder that does not exist yet or
    // is empty, or one that holds nothing but sys and dev of a tree that a
    // simulator built and left behind (killed): what its mark lists and the
    // sockets and lock files in dev are cleared, anything else in sys stays.
    // Refused, null with error saying why and nothing touched: anything else
    // in root (files of the user's own are never touched); a root, sys, dev
    // or folder on a path that the mark lists that is a symbolic link or
    // belongs to another user; a place that another simulator holds.
    static std::unique_ptr<FakeSysfs> takePlace(const std::string& root, std::string& error);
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
    struct HeldRoot;
    FakeSysfs(std::string root, HeldRoot held);
    void removeAll();

    // Paths below are relative to root; each thing made is noted.
    void makeFolders(const std::string& relative);
    void makeFile(const std::string& relative, const std::string& content);
    void makeLink(const std::string& target, const std::string& relative);
    bool existsInTree(const std::string& relative) const;
    void noteMade(const std::string& relative);

    std::string root_;
    int rootFd_ = -1;                 // the root, open and locked
    int markFd_ = -1;                 // the mark, once written: what is made is listed there too
    std::vector<FolderId> madeAbove_; // root and the folders above it that were made, deepest first
    std::vector<std::string> made_;   // below root, in the order made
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
