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

#include "sim/socket_path.h"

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

struct TreeEntry; // one thing in a tree, as it is made

// A folder made for a tree, known by its identity: a folder of the same name
// made later by someone else is not it.
using FolderId = FileId;

class FakeSysfs {
  public:
    // Makes root/sys and root/dev, and root itself (and the folders above it)
    // when it does not exist; the root is held (an exclusive flock on it) for
    // as long as the tree lives. The destructor removes what it made and
    // nothing else: a folder only when it is empty, so root stays when it was
    // there before or when anything of someone else's is in it. A mark in sys
    // lists each thing before it is made, for takePlace to clear after a kill;
    // sys appears with its mark and goes before it. Each thing is removed
    // only while it is still the one made: moved aside first, checked there,
    // and put back when it is not. Nothing is made, written or removed through
    // a symbolic link or in a folder of another user's, and only files made
    // new are written. Throws std::filesystem::filesystem_error when the root
    // cannot be made or held, or something is in the way of what is made.
    explicit FakeSysfs(std::string root);
    ~FakeSysfs();

    // A tree at a place the user chose, with device plugged in (addHidDevice;
    // its node path in node): a folder that does not exist yet or is empty,
    // or one that holds nothing but sys and dev of a tree that a simulator
    // built and left behind (killed): what its mark lists, each only while it
    // is still exactly what the tree makes (an empty folder, its link with
    // its target, a file with its bytes and no other link), and the sockets
    // and lock files in dev are cleared, anything else in sys stays. Refused,
    // null with error saying why and nothing touched: anything else in root
    // (files of the user's own are never touched); a root, sys, dev or folder
    // on a path that the mark lists that is a symbolic link or belongs to
    // another user; anything at a name that the tree needs that the mark does
    // not list or that is no longer what it made, but a folder of this user's
    // where it needs a folder; a mark that is no plain file of this user's; a
    // place that another simulator holds.
    static std::unique_ptr<FakeSysfs> takePlace(const std::string& root, const SimUsbDevice& device,
                                                std::string& node, std::string& error);
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::string sysRoot() const { return root_ + "/sys"; }
    std::string devRoot() const { return root_ + "/dev"; }
    // The device folder, held open while the tree lives: the nodes' servers
    // make and remove their sockets in it (HidSimPort::start).
    int devFolder() const { return devFd_; }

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
    // The numbers of the first device and function that a tree gets.
    static constexpr int kFirstPort = 1;
    static constexpr int kFirstHidraw = 0;
    static constexpr int kFirstHidSerial = 1;

    struct HeldRoot;
    FakeSysfs(std::string root, HeldRoot held);
    void removeAll();

    // Paths below are relative to root; each thing made is noted. Only what
    // is made new is written: something already at a name is in the way.
    void makeSysWithItsMark(bool sysMade);
    void makeAll(const std::vector<TreeEntry>& entries);
    void makeFolders(const std::string& relative);
    void makeFile(const std::string& relative, const std::string& content);
    void makeLink(const std::string& target, const std::string& relative);
    [[noreturn]] void failToMake(const char* what, const std::string& relative, int error) const;
    void noteIntent(const TreeEntry& entry);
    void noteMade(const std::string& relative, int fd);

    std::string root_;
    int rootFd_ = -1; // the root, open and locked
    int devFd_ = -1;  // dev, open
    int markFd_ = -1; // the mark, once written: what is made is listed there first
    FileId markId_;
    std::vector<FolderId> madeAbove_; // root and the folders above it that were made, deepest first
    // Removed only while it is still the entry made: held open (O_PATH)
    // meanwhile, so that its identity goes to no other file.
    struct Made {
        std::string relative;
        FileId id;
        int held = -1;
    };
    void removeMadeEntries(std::vector<Made>& entries);
    std::vector<Made> made_; // below root, in the order made
    int nextPort_ = kFirstPort;
    int nextHidraw_ = kFirstHidraw;
    int nextHidSerial_ = kFirstHidSerial;
    struct Hidraw {
        std::string usbName;
        std::string name;
    };
    std::vector<Hidraw> hidraws_;
};

} // namespace sim
