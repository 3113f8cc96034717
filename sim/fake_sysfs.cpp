// The fake sysfs tree: its layout, the mark that lists what a simulator made,
// and the safe handling of a place the user chose (--at), where a tree that a
// killed simulator left is cleared and nothing of the user's is ever written,
// followed through a link or removed. Longer than most files: the place's
// checks and the tree they check belong together.
//
// [SECTION] Layout
// [SECTION] Walking the tree; the mark's text
// [SECTION] Clearing a tree left behind
// [SECTION] Taking the place
// [SECTION] FakeSysfs
#include "sim/fake_sysfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/number_text.h"
#include "platform/hid_device.h"
#include "sim/socket_path.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// [SECTION] Layout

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

// The simulator's own refusal of a name it needs.
constexpr const char* kInTheWay = " is in the way: the simulator did not make it";

} // namespace

struct TreeEntry {
    enum class Kind { Folder, File, Link };
    Kind kind;
    std::string relative;
    std::string content; // a file's bytes, a link's target
};

namespace {

using Layout = std::vector<TreeEntry>;
using Kind = TreeEntry::Kind;

// The folders of every tree besides sys, which comes with its mark.
Layout baseLayout() {
    return {{Kind::Folder, "sys/devices/usb1", {}},
            {Kind::Folder, "sys/bus/usb/devices", {}},
            {Kind::Folder, "sys/class/hidraw", {}},
            {Kind::Folder, "dev", {}}};
}

std::string usbNameOf(int port) {
    return "1-" + std::to_string(port);
}

std::string hidrawNameOf(int number) {
    return "hidraw" + std::to_string(number);
}

// A USB device with its bus entry.
Layout usbDeviceLayout(const std::string& name, const SimUsbDevice& device) {
    const std::string dir = "sys/devices/usb1/" + name;
    Layout layout = {{Kind::Folder, dir, {}},
                     {Kind::File, dir + "/idVendor", cFormat("%04x\n", device.vendorId)},
                     {Kind::File, dir + "/idProduct", cFormat("%04x\n", device.productId)}};
    if (*device.product) layout.push_back({Kind::File, dir + "/product", std::string(device.product) + "\n"});
    layout.push_back({Kind::Link, "sys/bus/usb/devices/" + name, "../../../devices/usb1/" + name});
    return layout;
}

// A HID function of the USB device usbName, the serial-th HID device of the
// tree, with its hidraw entry.
Layout hidFunctionLayout(const std::string& usbName, const SimUsbDevice& device,
                         const SimHidFunction& function, int serial, const std::string& hidraw) {
    const std::string interfaceName = usbName + ":1." + std::to_string(function.interfaceNumber);
    const std::string hidName = cFormat("0003:%04X:%04X.%04X", device.vendorId, device.productId, serial);
    const std::string relative = "devices/usb1/" + usbName + "/" + interfaceName;
    const std::string interfaceDir = "sys/" + relative;
    const std::string hidDir = interfaceDir + "/" + hidName;
    return {{Kind::Folder, hidDir + "/hidraw/" + hidraw, {}},
            {Kind::File, interfaceDir + "/bInterfaceNumber", cFormat("%02x\n", function.interfaceNumber)},
            {Kind::Link, "sys/bus/usb/devices/" + interfaceName, "../../../" + relative},
            {Kind::File, hidDir + "/uevent",
             cFormat("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n", device.vendorId, device.productId) +
                 "HID_NAME=" + std::string(device.product) + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n"},
            {Kind::File, hidDir + "/report_descriptor", reportDescriptor(function.vendorUsagePage)},
            {Kind::Link, hidDir + "/hidraw/" + hidraw + "/device", "../../../" + hidName},
            {Kind::Link, "sys/class/hidraw/" + hidraw,
             "../../" + relative + "/" + hidName + "/hidraw/" + hidraw}};
}

// Marks a tree as one that a simulator built, so that a simulator started
// at the same place later may clear it. Its first line is kTreeMarkHeader;
// then a kMadeFolderLine for the root and for each folder above it that was
// made for the tree, deepest first, each with its identity; each further line
// names one thing the simulator made, relative to the root, written as it is
// made, so that a killed simulator's mark lists all it made.
constexpr const char* kTreeMark = ".mervane-sim-tree";
// The name a new sys is made under, with its mark in it, before it is moved
// into place whole: a simulator killed in between leaves this folder, never a
// sys without its mark. One simulator at a time holds the root, so one name
// serves.
constexpr const char* kSysStaging = ".mervane-sim-sys";
// A new mark for a sys that stays is written under this name and then
// exchanged with the old one, so that a kill leaves one whole mark or the other.
constexpr const char* kTreeMarkNew = ".mervane-sim-tree.new";
constexpr const char* kTreeMarkHeader = "mervane-sim";
constexpr const char* kMadeFolderLine = "made-folder ";
constexpr size_t kMaxMarkBytes = 1 << 20;
// Simulators started at one place together: a place taken and let go again
// meanwhile is looked at anew, a few times.
constexpr int kTakeAttempts = 8;
// An errno of our own for a folder of another user's.
constexpr int kOtherUser = -1;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// [SECTION] Walking the tree; the mark's text

// A descriptor that closes itself.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(-1); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A folder below the root opened one name at a time, or where that stopped.
struct Opened {
    OwnedFd fd;
    std::string at; // relative to the root: the name that could not be entered
    int error = 0;  // its errno, or kOtherUser
};

// Opens relative below rootFd, entering no symbolic link and no folder of
// another user's; with made, missing folders are made and each one made is
// passed to it, each passed to intend first (which throws when it may not be
// made).
Opened openInTree(int rootFd, const fs::path& relative,
                  const std::function<void(const std::string&, int)>& made = nullptr,
                  const std::function<void(const std::string&)>& intend = nullptr) {
    Opened result;
    result.fd.reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    fs::path walked;
    for (const fs::path& part : relative) {
        walked /= part;
        struct stat st {};
        if (made && intend && ::fstatat(result.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            intend(walked.string());
        const bool madeNow = made && ::mkdirat(result.fd.get(), part.c_str(), 0777) == 0;
        const int makeError = made && !madeNow && errno != EEXIST ? errno : 0;
        OwnedFd next(makeError ? -1 : ::openat(result.fd.get(), part.c_str(), kFolderFlags));
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || st.st_uid != ::geteuid()) {
            result.error = makeError ? makeError : next.get() < 0 ? errno : kOtherUser;
            // O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW can say ELOOP.
            if (result.error == ENOTDIR &&
                ::fstatat(result.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                result.error = ELOOP;
            result.at = walked.string();
            result.fd.reset(-1);
            return result;
        }
        if (madeNow) made(walked.string(), next.get());
        result.fd = std::move(next);
    }
    return result;
}

// Why a folder could not be entered, in one line.
std::string whyNot(const std::string& root, const Opened& opened) {
    const std::string path = root + "/" + opened.at;
    if (opened.error == kOtherUser) return path + " belongs to another user";
    if (opened.error == ELOOP) return path + " is a symbolic link";
    return "open " + path + ": " + std::strerror(opened.error);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The names in a folder (an open descriptor of it); false when it cannot be read.
bool namesIn(int folderFd, std::vector<std::string>& names) {
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

bool isLockFile(const std::string& name) {
    const std::string suffix = hid::kSocketLockSuffix;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A line of a mark names something in sys or dev of the tree, never the root
// or a way out of it.
bool isTreeEntry(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    const fs::path first = *relative.begin();
    if (first != "sys" && first != "dev") return false;
    for (const fs::path& part : relative)
        if (part.empty() || part == ".." || part == ".") return false;
    return true;
}

// The line of a mark that lists entry: its kind, its name and what makes it
// the tool's (a file's bytes in hexadecimal, a link's target).
std::string markLine(const TreeEntry& entry) {
    switch (entry.kind) {
    case Kind::Folder:
        return "folder " + entry.relative + "\n";
    case Kind::Link:
        return "link " + entry.relative + " " + entry.content + "\n";
    case Kind::File:
        break;
    }
    std::string hex;
    for (const unsigned char c : entry.content)
        hex += cFormat("%02x", c);
    return "file " + entry.relative + " " + hex + "\n";
}

// An entry from the text of its mark line; false when the line lists none.
bool parseEntryLine(const std::string& line, TreeEntry& entry) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string word = line.substr(0, space);
    std::string relative = line.substr(space + 1), content;
    if (word != "folder") {
        const size_t next = relative.find(' ');
        if (next == std::string::npos) return false;
        content = relative.substr(next + 1);
        relative.resize(next);
    }
    if (!isTreeEntry(relative)) return false;
    if (word == "folder") {
        entry = {Kind::Folder, relative, {}};
    } else if (word == "link" && !content.empty()) {
        entry = {Kind::Link, relative, content};
    } else if (word == "file" && content.size() % 2 == 0) {
        std::string bytes;
        for (size_t i = 0; i < content.size(); i += 2) {
            unsigned value = 0;
            const auto [end, e] = std::from_chars(content.data() + i, content.data() + i + 2, value, 16);
            if (e != std::errc() || end != content.data() + i + 2) return false;
            bytes.push_back(static_cast<char>(value));
        }
        entry = {Kind::File, relative, bytes};
    } else {
        return false;
    }
    return true;
}

// What a mark holds.
struct Mark {
    std::vector<TreeEntry> made;
    std::vector<FolderId> madeAbove;
};

// A mark read from its text; false when it is none. A last line that a kill
// cut short is left out, and so a mark cut short in its first line lists
// nothing.
bool parseMark(const std::string& text, Mark& mark) {
    size_t at = text.find('\n');
    if (at == std::string::npos) return std::string(kTreeMarkHeader).compare(0, text.size(), text) == 0;
    if (text.compare(0, at, kTreeMarkHeader) != 0) return false;
    const std::string madeFolder = kMadeFolderLine;
    for (size_t next; (next = text.find('\n', ++at)) != std::string::npos; at = next) {
        const std::string line = text.substr(at, next - at);
        // The simulator writes no control byte; a NUL would end a name at
        // the system call short of what was checked here.
        if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
            continue;
        FolderId id;
        TreeEntry entry;
        if (line.compare(0, madeFolder.size(), madeFolder) == 0) {
            const char* end = line.data() + line.size();
            const auto [afterDevice, e1] = std::from_chars(line.data() + madeFolder.size(), end, id.device);
            const auto [afterInode, e2] = e1 == std::errc() && afterDevice != end
                                              ? std::from_chars(afterDevice + 1, end, id.inode)
                                              : std::from_chars_result{end, std::errc::invalid_argument};
            if (e2 == std::errc() && afterInode == end) mark.madeAbove.push_back(id);
        } else if (parseEntryLine(line, entry)) {
            mark.made.push_back(entry);
        }
    }
    return true;
}

std::string markText(const std::vector<FolderId>& madeAbove, const std::vector<TreeEntry>& made) {
    std::string text = std::string(kTreeMarkHeader) + "\n";
    for (const FolderId& id : madeAbove)
        text += kMadeFolderLine + std::to_string(id.device) + " " + std::to_string(id.inode) + "\n";
    for (const TreeEntry& m : made)
        text += markLine(m);
    return text;
}

bool writeAll(int fd, const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The text of name in folderFd, a regular file of this user's with no other
// link, up to limit bytes: 0, or ENOENT when there is nothing at name, EEXIST
// when something else is there, or the errno of the read. Never waits on a
// FIFO.
int readOwnFile(int folderFd, const char* name, std::string& text, size_t limit = kMaxMarkBytes) {
    OwnedFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno == ELOOP ? EEXIST : errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return EEXIST;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (text.size() + static_cast<size_t>(n) > limit) return EFBIG;
        text.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

// Whether name in folderFd is still exactly what entry says the tool made:
// a folder of this user's (removed only when empty), its link with its
// target, or a regular file of this user's with no other link that holds
// the entry's bytes, or the first part of them that a kill cut short.
bool isAsMade(int folderFd, const std::string& name, const TreeEntry& entry) {
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
        return false;
    switch (entry.kind) {
    case Kind::Folder:
        return S_ISDIR(st.st_mode);
    case Kind::Link: {
        if (!S_ISLNK(st.st_mode)) return false;
        std::string target(entry.content.size() + 1, '\0');
        const ssize_t n = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
        return n >= 0 && target.substr(0, static_cast<size_t>(n)) == entry.content;
    }
    case Kind::File:
        break;
    }
    std::string bytes;
    return readOwnFile(folderFd, name.c_str(), bytes, entry.content.size()) == 0 &&
           entry.content.compare(0, bytes.size(), bytes) == 0;
}

// [SECTION] Clearing a tree left behind

// Removes relative, entered without following a symbolic link, while ours
// (given the folder and the name it is checked at) says it is the tool's
// (removeAside).
void removeEntry(int rootFd, const std::string& relative,
                 const std::function<bool(int folderFd, const std::string& name)>& ours) {
    const fs::path path(relative);
    const Opened folder = openInTree(rootFd, path.parent_path());
    if (folder.fd.get() < 0) return;
    const int fd = folder.fd.get();
    removeAside(fd, path.filename().string(), [&](const std::string& at) { return ours(fd, at); });
}

// Clears an entry that a mark lists, and what a kill left aside of it, each
// only while it is exactly as the tool made it; what is not goes back.
void clearListed(int rootFd, const TreeEntry& entry) {
    const fs::path path(entry.relative);
    const Opened folder = openInTree(rootFd, path.parent_path());
    if (folder.fd.get() < 0) return;
    const int fd = folder.fd.get();
    settleAside(fd, path.filename().string(), [&](const std::string& at) { return isAsMade(fd, at, entry); });
    removeEntry(rootFd, entry.relative, [&](int at, const std::string& n) { return isAsMade(at, n, entry); });
}

// The folder count levels above root, by name.
fs::path levelAbove(const fs::path& root, size_t count) {
    fs::path path = root;
    for (size_t i = 0; i < count; ++i)
        path = path.parent_path();
    return path;
}

// Of the folders listed as made for the tree (root first), those that are
// still the ones made: the same folder, of this user's, and every one below it
// made too.
std::vector<FolderId> stillMade(const fs::path& root, int rootFd, const std::vector<FolderId>& listed) {
    std::vector<FolderId> made;
    for (size_t level = 0; level < listed.size(); ++level) {
        struct stat st {};
        const fs::path path = levelAbove(root, level);
        const int got = level == 0                 ? ::fstat(rootFd, &st)
                        : path.has_relative_path() ? ::lstat(path.c_str(), &st)
                                                   : -1;
        if (got != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || fileIdOf(st) != listed[level])
            break;
        made.push_back(listed[level]);
    }
    return made;
}

// Removes the folders made for the tree, root first, each only when it is
// still the one made and empty; one that stays keeps those above it.
void removeMadeFolders(const fs::path& root, const std::vector<FolderId>& made) {
    for (size_t level = 0; level < made.size(); ++level) {
        const fs::path path = levelAbove(root, level);
        if (!path.has_relative_path()) return;
        OwnedFd parent(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (parent.get() < 0 ||
            ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || fileIdOf(st) != made[level] ||
            ::unlinkat(parent.get(), path.filename().c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

// Whether the tree at rootFd leaves room for what it needs once what listed
// names is cleared: at each name it needs there is nothing, a listed entry
// still exactly as the tool made it, or, where a folder is needed, a folder
// of this user's. False with error saying what is in the way.
bool roomFor(const std::string& root, int rootFd, const Layout& needed, const std::vector<TreeEntry>& listed,
             std::string& error) {
    std::map<std::string, const TreeEntry*> byName;
    for (const TreeEntry& m : listed)
        byName[fs::path(m.relative).lexically_normal().string()] = &m;
    // Whether what is at relative (in folderFd) goes when the tree is cleared.
    const auto goes = [&](int folderFd, const fs::path& relative) {
        const auto it = byName.find(relative.lexically_normal().string());
        return it != byName.end() && isAsMade(folderFd, relative.filename().string(), *it->second);
    };
    for (const TreeEntry& entry : needed) {
        const fs::path path(entry.relative);
        const Opened folder = openInTree(rootFd, path.parent_path());
        if (folder.fd.get() < 0) {
            if (folder.error == ENOENT) continue;
            if (folder.error == ENOTDIR || folder.error == ELOOP) { // something at a folder's name
                const Opened above = openInTree(rootFd, fs::path(folder.at).parent_path());
                if (above.fd.get() >= 0 && goes(above.fd.get(), folder.at)) continue;
            }
            error = folder.error == ENOTDIR ? root + "/" + folder.at + kInTheWay : whyNot(root, folder);
            return false;
        }
        struct stat st {};
        if (::fstatat(folder.fd.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (entry.kind == Kind::Folder ? S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
                                       : !S_ISDIR(st.st_mode) && goes(folder.fd.get(), path))
            continue;
        error = root + "/" + entry.relative + kInTheWay;
        return false;
    }
    return true;
}

// Whether the folder is a staging folder that a killed simulator left: it
// holds nothing but its mark, as much of it as was written, whose folders
// made are taken into mark.
bool isLeftStaging(int stagingFd, Mark& mark) {
    std::vector<std::string> inside;
    if (!namesIn(stagingFd, inside)) return false;
    if (inside.empty()) return true;
    std::string text;
    if (inside.size() != 1 || inside[0] != kTreeMark || readOwnFile(stagingFd, kTreeMark, text) != 0)
        return false;
    parseMark(text, mark);
    return true;
}

// Clears the tree that a killed simulator left at the held root and returns
// the folders that were made for it, and whether its sys was made for it
// too; false, with error and nothing touched, when the place holds anything
// else, has no room for what the tree needs (needed) or cannot be cleared
// safely. The mark and its sys stay: a new tree writes its own mark in place
// of the old one.
bool clearLeftTree(const std::string& root, int rootFd, const Layout& needed,
                   std::vector<FolderId>& madeAbove, bool& sysMade, std::string& error) {
    std::vector<std::string> names;
    if (!namesIn(rootFd, names)) {
        error = "read " + root + ": " + std::strerror(errno);
        return false;
    }
    if (names.empty()) return true;
    const std::string ownFiles =
        root + " holds files of its own; they are left alone (choose a new or empty folder)";
    const std::string leftAlone = root + " is left alone: ";
    const std::string devAside = std::string(kAsidePrefix) + "dev";
    for (const std::string& name : names) {
        if (name != "sys" && name != "dev" && name != kSysStaging && name != devAside) {
            error = ownFiles;
            return false;
        }
    }
    const auto has = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    Mark staged;
    const Opened staging = has(kSysStaging) ? openInTree(rootFd, kSysStaging) : Opened{};
    if (has(kSysStaging) && (staging.fd.get() < 0 || !isLeftStaging(staging.fd.get(), staged))) {
        error = staging.fd.get() < 0 ? leftAlone + whyNot(root, staging) : ownFiles;
        return false;
    }
    const auto removeStaging = [&] {
        if (staging.fd.get() < 0) return true;
        if ((::unlinkat(staging.fd.get(), kTreeMark, 0) == 0 || errno == ENOENT) &&
            ::unlinkat(rootFd, kSysStaging, AT_REMOVEDIR) == 0)
            return true;
        error = "clear the old tree in " + root + ": remove " + kSysStaging + ": " + std::strerror(errno);
        return false;
    };
    if (!has("sys") && !has("dev")) { // killed before sys was in place, or after it went
        if (has(devAside) && ::unlinkat(rootFd, devAside.c_str(), AT_REMOVEDIR) != 0) {
            error = ownFiles;
            return false;
        }
        if (!removeStaging()) return false;
        madeAbove = stillMade(root, rootFd, staged.madeAbove);
        return true;
    }
    const Opened sys = openInTree(rootFd, "sys");
    if (sys.fd.get() < 0) {
        error = sys.error == ENOENT ? ownFiles : leftAlone + whyNot(root, sys);
        return false;
    }
    const bool hasDev = has("dev");
    const Opened dev = hasDev ? openInTree(rootFd, "dev") : Opened{};
    if (hasDev && dev.fd.get() < 0) {
        error = leftAlone + whyNot(root, dev);
        return false;
    }
    std::string text;
    Mark mark;
    const int read = readOwnFile(sys.fd.get(), kTreeMark, text);
    if (read == EEXIST) {
        error = leftAlone + root + "/sys/" + kTreeMark + kInTheWay;
        return false;
    }
    if (read != 0 || !parseMark(text, mark)) {
        error = ownFiles;
        return false;
    }
    for (const TreeEntry& m : mark.made) {
        const Opened folder = openInTree(rootFd, fs::path(m.relative).parent_path());
        if (folder.fd.get() < 0 && folder.error != ENOENT) {
            error = leftAlone + whyNot(root, folder);
            return false;
        }
    }
    std::vector<std::string> nodes;
    if (hasDev && !namesIn(dev.fd.get(), nodes)) {
        error = "read " + root + "/dev: " + std::strerror(errno);
        return false;
    }
    for (const std::string& node : nodes) {
        struct stat st {};
        if (::fstatat(dev.fd.get(), node.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISSOCK(st.st_mode) || (S_ISREG(st.st_mode) && isLockFile(node)))) {
            error = ownFiles;
            return false;
        }
        const std::string path = root + "/dev/" + node;
        if (S_ISSOCK(st.st_mode) && socketServed(path)) {
            error = "another simulator serves " + path;
            return false;
        }
    }
    if (!roomFor(root, rootFd, needed, mark.made, error)) {
        error = leftAlone + error;
        return false;
    }
    if (!removeStaging()) return false;
    // The nodes' sockets and lock files were their servers'; the rest is
    // what the mark lists, but for sys and the mark.
    for (const std::string& node : nodes) {
        if (::unlinkat(dev.fd.get(), node.c_str(), 0) != 0 && errno != ENOENT) {
            error = "clear the old tree in " + root + ": remove dev/" + node + ": " + std::strerror(errno);
            return false;
        }
    }
    std::string newMark;
    Mark renewed;
    if (readOwnFile(sys.fd.get(), kTreeMarkNew, newMark) == 0 && parseMark(newMark, renewed))
        ::unlinkat(sys.fd.get(), kTreeMarkNew, 0); // a kill while the mark was renewed
    madeAbove = stillMade(root, rootFd, mark.madeAbove);
    sysMade = false;
    for (auto it = mark.made.rbegin(); it != mark.made.rend(); ++it) {
        if (it->relative == "sys")
            sysMade = true;
        else
            clearListed(rootFd, *it);
    }
    return true;
}

// [SECTION] Taking the place

// Removes the folder name in folderFd, a place that a killed simulator was
// making or taking down, with the folders in it, each only of this user's,
// entered without following a link: a tree in it is cleared as a start
// clears it, with its mark, and then each folder goes when it is empty;
// false when it stays.
bool removeLeftPlace(int folderFd, const std::string& name, int depth = 0) {
    const Opened inside = openInTree(folderFd, name);
    std::vector<std::string> names;
    if (inside.fd.get() < 0 || depth > 64 || !namesIn(inside.fd.get(), names)) return false;
    if (std::find(names.begin(), names.end(), "sys") != names.end() ||
        std::find(names.begin(), names.end(), kSysStaging) != names.end()) {
        std::vector<FolderId> above;
        bool sysMade = false;
        std::string error, text;
        Mark mark;
        clearLeftTree(name, inside.fd.get(), {}, above, sysMade, error);
        const Opened sys = openInTree(inside.fd.get(), "sys");
        if (sys.fd.get() >= 0 && readOwnFile(sys.fd.get(), kTreeMark, text) == 0 && parseMark(text, mark))
            ::unlinkat(sys.fd.get(), kTreeMark, 0);
        names.clear();
        if (!namesIn(inside.fd.get(), names)) return false;
    }
    for (const std::string& n : names)
        if (!removeLeftPlace(inside.fd.get(), n, depth + 1)) return false;
    return ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// A place that does not exist yet is made under a name of its own in the
// folder that is to hold it, ".mervane-sim-PID-N", with the simulator's
// process id, and a place made so is moved under such a name again before it
// is taken down. One whose simulator no longer runs was left by a kill, and
// it is cleared (removeLeftPlace); one that holds anything else stays.
constexpr const char* kPlaceStagingFormat = ".mervane-sim-%d-%d";

void clearLeftPlaceStagings(int baseFd) {
    std::vector<std::string> names;
    if (!namesIn(baseFd, names)) return;
    for (const std::string& name : names) {
        int pid = 0, n = 0;
        if (std::sscanf(name.c_str(), kPlaceStagingFormat, &pid, &n) != 2 ||
            name != cFormat(kPlaceStagingFormat, pid, n) || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        removeLeftPlace(baseFd, name);
    }
}

// The root of a tree at path taken for this simulator: open without
// following a symbolic link, of this user's, and exclusively locked (flock)
// until the descriptor closes, so that of simulators started at one place
// together exactly one serves there. Missing folders are made beside the
// nearest one there is, under a name of our own, locked, and moved into place
// whole: no other simulator ever finds the place made but not held, and each
// folder made (root first, in made) is known to be ours. False with error
// when it cannot be taken.
bool takeRoot(const fs::path& root, OwnedFd& held, std::vector<FolderId>& made, std::string& error) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        fs::path base = root;
        std::vector<std::string> missing; // below base, the top first
        struct stat st {};
        while (::lstat(base.c_str(), &st) != 0 && errno == ENOENT && base.has_relative_path()) {
            missing.insert(missing.begin(), base.filename().string());
            base = base.parent_path();
        }
        if (base.empty()) base = ".";
        if (missing.empty()) {
            OwnedFd fd(::open(root.c_str(), kFolderFlags));
            if (fd.get() < 0) {
                if (errno == ENOENT) continue; // gone meanwhile
                error = errno == ELOOP || errno == ENOTDIR
                            ? root.string() + " exists and is not a folder; it is left alone"
                            : "open " + root.string() + ": " + std::strerror(errno);
                return false;
            }
            if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
                error = root.string() + " is left alone: it belongs to another user";
                return false;
            }
            // The simulator that held it before may have removed it at its end.
            const PlaceLock lock = lockPlace(fd.get(), AT_FDCWD, root.string(), root.string(), error);
            if (lock == PlaceLock::Refused) return false;
            if (lock == PlaceLock::Gone) continue;
            held = std::move(fd);
            made.clear();
            return true;
        }
        const std::string top = (base / missing.front()).string();
        OwnedFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (baseFd.get() < 0) {
            error = "open " + base.string() + ": " + std::strerror(errno);
            return false;
        }
        clearLeftPlaceStagings(baseFd.get());
        std::string staging;
        for (int n = 0; staging.empty(); ++n) {
            const std::string name = cFormat(kPlaceStagingFormat, static_cast<int>(::getpid()), n);
            if (::mkdirat(baseFd.get(), name.c_str(), 0777) == 0)
                staging = name;
            else if (errno != EEXIST || n > 100) {
                error = "create " + top + ": " + std::strerror(errno);
                return false;
            }
        }
        fs::path inside;
        for (size_t i = 1; i < missing.size(); ++i)
            inside /= missing[i];
        std::vector<std::string> madeInside;
        const Opened topFolder = openInTree(baseFd.get(), staging);
        Opened deepest = topFolder.fd.get() >= 0
                             ? openInTree(topFolder.fd.get(), inside,
                                          [&](const std::string& m, int) { madeInside.push_back(m); })
                             : Opened{};
        int failure = deepest.fd.get() < 0 ? (topFolder.fd.get() < 0 ? topFolder.error : deepest.error) : 0;
        if (!failure && ::flock(deepest.fd.get(), LOCK_EX | LOCK_NB) != 0) failure = errno;
        killPoint("staged-root");
        if (!failure && ::renameat2(baseFd.get(), staging.c_str(), baseFd.get(), missing.front().c_str(),
                                    RENAME_NOREPLACE) == 0) {
            made.clear();
            for (size_t level = 0; level < missing.size(); ++level) {
                const bool isTop = level + 1 == missing.size();
                const fs::path path = levelAbove(inside, level);
                if (isTop ? ::fstat(topFolder.fd.get(), &st) != 0
                          : ::fstatat(topFolder.fd.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    break;
                made.push_back(fileIdOf(st));
            }
            held = std::move(deepest.fd);
            return true;
        }
        if (!failure) failure = errno;
        // Someone else made it first, or it could not be made: ours goes again.
        for (auto it = madeInside.rbegin(); topFolder.fd.get() >= 0 && it != madeInside.rend(); ++it)
            ::unlinkat(topFolder.fd.get(), it->c_str(), AT_REMOVEDIR);
        ::unlinkat(baseFd.get(), staging.c_str(), AT_REMOVEDIR);
        if (failure != EEXIST && failure != ENOTEMPTY) {
            error = "create " + top + ": " + std::strerror(failure == kOtherUser ? EPERM : failure);
            return false;
        }
    }
    error = root.string() + " keeps changing; it is left alone";
    return false;
}

// The root as given, without a closing separator.
std::string withoutClosingSlash(std::string root) {
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

// [SECTION] FakeSysfs

// The root open and locked, the folders made for it (root first), and
// whether a sys that is there already was made for a tree.
struct FakeSysfs::HeldRoot {
    OwnedFd fd;
    std::vector<FolderId> made;
    bool sysMade = false;
};

FakeSysfs::FakeSysfs(std::string root)
    : FakeSysfs(withoutClosingSlash(root), [&] {
          HeldRoot held;
          std::string error;
          if (!takeRoot(fs::path(withoutClosingSlash(root)), held.fd, held.made, error))
              fail(error, root, EBUSY);
          return held;
      }()) {}

std::unique_ptr<FakeSysfs> FakeSysfs::takePlace(const std::string& place, const SimUsbDevice& device,
                                                std::string& node, std::string& error) {
    const std::string root = withoutClosingSlash(place);
    HeldRoot held;
    if (!takeRoot(fs::path(root), held.fd, held.made, error)) return nullptr;
    // What the tree with the device needs (addHidDevice), each name checked
    // before anything of the old tree goes.
    Layout needed = baseLayout();
    const std::string usbName = usbNameOf(kFirstPort);
    for (const Layout& part :
         {usbDeviceLayout(usbName, device),
          hidFunctionLayout(usbName, device, {}, kFirstHidSerial, hidrawNameOf(kFirstHidraw))})
        needed.insert(needed.end(), part.begin(), part.end());
    std::vector<FolderId> madeBefore;
    if (!clearLeftTree(root, held.fd.get(), needed, madeBefore, held.sysMade, error)) return nullptr;
    if (held.made.empty()) held.made = std::move(madeBefore);
    try {
        std::unique_ptr<FakeSysfs> tree(new FakeSysfs(root, std::move(held)));
        node = tree->addHidDevice(device);
        return tree;
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return nullptr;
    }
}

FakeSysfs::FakeSysfs(std::string root, HeldRoot held)
    : root_(std::move(root)), rootFd_(held.fd.release()), madeAbove_(std::move(held.made)) {
    try {
        makeSysWithItsMark(held.sysMade);
        makeAll(baseLayout());
        const Opened dev = openInTree(rootFd_, "dev");
        if (dev.fd.get() < 0)
            fail("open (" + whyNot(root_, dev) + ")", devRoot(), dev.error == kOtherUser ? EPERM : dev.error);
        devFd_ = ::fcntl(dev.fd.get(), F_DUPFD_CLOEXEC, 0);
    } catch (...) {
        removeAll();
        throw;
    }
}

FakeSysfs::~FakeSysfs() {
    removeAll();
}

// Newest first, everything but sys and the mark; then a sys made for the
// tree that holds nothing but the mark goes under the staging name, where a
// kill leaves what the next start recognises, and the mark last of all.
void FakeSysfs::removeAll() {
    if (devFd_ >= 0) ::close(devFd_);
    devFd_ = -1;
    if (rootFd_ < 0) return;
    // A place made for the tree goes, from the top folder made for it down,
    // under a staging name in the folder that holds it: a kill from here on
    // leaves what the next start there clears.
    OwnedFd baseFd;
    std::string staged, top;
    const std::vector<FolderId> still = stillMade(root_, rootFd_, madeAbove_);
    const fs::path topPath = levelAbove(root_, still.empty() ? 0 : still.size() - 1);
    if (!still.empty() && topPath.has_relative_path()) {
        baseFd.reset(::open(topPath.parent_path().empty() ? "." : topPath.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        top = topPath.filename().string();
        struct stat st {};
        for (int n = 0; baseFd.get() >= 0 && staged.empty() && n < 100; ++n) {
            const std::string name = cFormat(kPlaceStagingFormat, static_cast<int>(::getpid()), n);
            if (::fstatat(baseFd.get(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                fileIdOf(st) != still.back())
                break;
            if (::renameat2(baseFd.get(), top.c_str(), baseFd.get(), name.c_str(), RENAME_NOREPLACE) == 0)
                staged = name;
        }
        if (!staged.empty()) killPoint("place-aside");
    }
    std::vector<Made> sys;
    const auto isSys = [](const Made& m) { return m.relative == "sys"; };
    std::copy_if(made_.begin(), made_.end(), std::back_inserter(sys), isSys);
    made_.erase(std::remove_if(made_.begin(), made_.end(), isSys), made_.end());
    removeMadeEntries(made_);
    if (markFd_ >= 0) {
        const auto isMark = [&](int folderFd, const std::string& name) {
            struct stat st {};
            return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   fileIdOf(st) == markId_;
        };
        std::vector<std::string> inSys;
        struct stat st {};
        if (!sys.empty() && namesIn(sys[0].held, inSys) && inSys == std::vector<std::string>{kTreeMark} &&
            ::renameat2(rootFd_, "sys", rootFd_, kSysStaging, RENAME_NOREPLACE) == 0) {
            if (::fstatat(rootFd_, kSysStaging, &st, AT_SYMLINK_NOFOLLOW) == 0 && fileIdOf(st) == sys[0].id) {
                killPoint("sys-aside");
                removeAside(sys[0].held, kTreeMark,
                            [&](const std::string& at) { return isMark(sys[0].held, at); });
                killPoint("mark-removed");
                if (::unlinkat(rootFd_, kSysStaging, AT_REMOVEDIR) == 0) killPoint("removed");
            }
            // What is not ours, or not empty, goes back.
            ::renameat2(rootFd_, kSysStaging, rootFd_, "sys", RENAME_NOREPLACE);
        } else {
            removeEntry(rootFd_, std::string("sys/") + kTreeMark, isMark);
        }
        ::close(markFd_);
        markFd_ = -1;
    }
    for (Made& m : sys)
        if (m.held >= 0) ::close(m.held);
    fs::path stagedRoot = topPath.parent_path() / staged;
    if (const fs::path below = fs::path(root_).lexically_relative(topPath); below != ".") stagedRoot /= below;
    removeMadeFolders(staged.empty() ? fs::path(root_) : stagedRoot, madeAbove_);
    struct stat st {};
    if (!staged.empty() && ::fstatat(baseFd.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ::renameat2(baseFd.get(), staged.c_str(), baseFd.get(), top.c_str(), RENAME_NOREPLACE); // kept
    ::close(rootFd_); // lets the place go
    rootFd_ = -1;
}

// The mark lists the folders made above the tree, and whether sys was made
// for it; from then on each entry is listed before it is made. A new sys is
// made under a staging name with its mark in it and moved into place whole;
// a sys that is there already (it keeps files of the user's that an earlier
// tree left) gets a new mark, written beside the old one and exchanged with
// it.
void FakeSysfs::makeSysWithItsMark(bool sysMade) {
    const std::string mark = std::string("sys/") + kTreeMark;
    struct stat st {};
    const bool newSys = ::fstatat(rootFd_, "sys", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (newSys && ::mkdirat(rootFd_, kSysStaging, 0777) != 0)
        fail("create folder", root_ + "/" + kSysStaging, errno);
    const Opened folder = openInTree(rootFd_, newSys ? kSysStaging : "sys");
    const char* name = newSys ? kTreeMark : kTreeMarkNew;
    OwnedFd markFd(folder.fd.get() < 0
                       ? -1
                       : ::openat(folder.fd.get(), name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    const int markError = folder.fd.get() < 0 ? folder.error : errno;
    std::vector<TreeEntry> listed;
    if (newSys || sysMade) listed.push_back({Kind::Folder, "sys", {}});
    const bool written = markFd.get() >= 0 && writeAll(markFd.get(), markText(madeAbove_, listed));
    const int writeError = errno;
    if (written) killPoint(newSys ? "staged-sys" : "new-mark");
    // The old mark, exchanged for the new one, goes while it is a mark.
    const auto replaced = [&] {
        std::string old;
        Mark parsed;
        if (::renameat2(folder.fd.get(), kTreeMarkNew, folder.fd.get(), kTreeMark, RENAME_EXCHANGE) != 0)
            return errno == ENOENT && ::renameat2(folder.fd.get(), kTreeMarkNew, folder.fd.get(), kTreeMark,
                                                  RENAME_NOREPLACE) == 0;
        if (readOwnFile(folder.fd.get(), kTreeMarkNew, old) == 0 && parseMark(old, parsed))
            return ::unlinkat(folder.fd.get(), kTreeMarkNew, 0) == 0;
        ::renameat2(folder.fd.get(), kTreeMarkNew, folder.fd.get(), kTreeMark, RENAME_EXCHANGE);
        errno = EEXIST;
        return false;
    };
    const bool inPlace =
        written &&
        (newSys ? ::renameat2(rootFd_, kSysStaging, rootFd_, "sys", RENAME_NOREPLACE) == 0 : replaced());
    if (inPlace) {
        if (newSys || sysMade) noteMade("sys", folder.fd.get());
        markId_ = ::fstat(markFd.get(), &st) == 0 ? fileIdOf(st) : FileId{};
        markFd_ = markFd.release();
        return;
    }
    const int placeError = errno;
    if (markFd.get() >= 0) ::unlinkat(folder.fd.get(), name, 0);
    if (newSys) ::unlinkat(rootFd_, kSysStaging, AT_REMOVEDIR);
    if (markFd.get() < 0 && markError == EEXIST)
        fail("create the mark (" + root_ + "/sys/" + name + kInTheWay + ")", root_ + "/sys/" + name, EEXIST);
    if (markFd.get() < 0)
        fail("create the mark", root_ + "/" + mark, markError == kOtherUser ? EPERM : markError);
    if (!written) fail("write the mark", root_ + "/" + mark, writeError);
    if (placeError == EEXIST)
        fail("create the mark (" + root_ + "/" + mark + kInTheWay + ")", root_ + "/" + mark, EEXIST);
    fail(newSys ? "create folder" : "create the mark", newSys ? sysRoot() : root_ + "/" + mark, placeError);
}

void FakeSysfs::makeAll(const Layout& entries) {
    for (const TreeEntry& entry : entries) {
        switch (entry.kind) {
        case Kind::Folder:
            makeFolders(entry.relative);
            break;
        case Kind::File:
            makeFile(entry.relative, entry.content);
            break;
        case Kind::Link:
            makeLink(entry.content, entry.relative);
            break;
        }
    }
}

void FakeSysfs::makeFolders(const std::string& relative) {
    const Opened folder = openInTree(
        rootFd_, relative,
        [&](const std::string& m, int fd) {
            noteMade(m, fd);
            killPoint("made-folder");
        },
        [&](const std::string& m) {
            noteIntent({Kind::Folder, m, {}});
        });
    if (folder.fd.get() < 0 &&
        (folder.error == kOtherUser || folder.error == ELOOP || folder.error == ENOTDIR))
        fail("create folder (" + whyNot(root_, folder) + ")", root_ + "/" + relative,
             folder.error == kOtherUser ? EPERM : folder.error);
    if (folder.fd.get() < 0) fail("create folder", root_ + "/" + folder.at, folder.error);
}

namespace {

// The folder that relative is in, entered as openInTree does; throws, saying
// what for, when it cannot be entered.
Opened folderFor(const std::string& root, int rootFd, const fs::path& relative, const char* what) {
    Opened folder = openInTree(rootFd, relative.parent_path());
    if (folder.fd.get() < 0)
        fail(std::string(what) + " (" + whyNot(root, folder) + ")", root + "/" + relative.string(),
             folder.error == kOtherUser ? EPERM : folder.error);
    return folder;
}

} // namespace

void FakeSysfs::makeFile(const std::string& relative, const std::string& content) {
    const fs::path path(relative);
    const Opened folder = folderFor(root_, rootFd_, path, "create file");
    noteIntent({Kind::File, relative, content});
    const OwnedFd fd(::openat(folder.fd.get(), path.filename().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) failToMake("create file", relative, errno);
    noteMade(relative, fd.get());
    killPoint("created-file");
    if (!writeAll(fd.get(), content)) fail("write file", root_ + "/" + relative, errno);
    killPoint("made-file");
}

void FakeSysfs::makeLink(const std::string& target, const std::string& relative) {
    const fs::path path(relative);
    const Opened folder = folderFor(root_, rootFd_, path, "create symbolic link");
    noteIntent({Kind::Link, relative, target});
    if (::symlinkat(target.c_str(), folder.fd.get(), path.filename().c_str()) != 0)
        failToMake("create symbolic link", relative, errno);
    const OwnedFd link(::openat(folder.fd.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.get() < 0) fail("create symbolic link", root_ + "/" + relative, errno);
    noteMade(relative, link.get());
    killPoint("made-link");
}

// A tree makes each name once, so something already at a name it makes is
// someone else's: it is in the way.
void FakeSysfs::failToMake(const char* what, const std::string& relative, int error) const {
    const std::string path = root_ + "/" + relative;
    if (error == EEXIST) fail(std::string(what) + " (" + path + kInTheWay + ")", path, EEXIST);
    fail(what, path, error);
}

// Lists entry in the mark before it is made, so that a kill at any moment
// leaves a mark that lists all the tree made; nothing is made unlisted.
void FakeSysfs::noteIntent(const TreeEntry& entry) {
    if (markFd_ < 0) return;
    if (!writeAll(markFd_, markLine(entry))) fail("write the mark", sysRoot() + "/" + kTreeMark, errno);
    killPoint(entry.kind == Kind::Folder ? "listed-folder"
              : entry.kind == Kind::File ? "listed-file"
                                         : "listed-link");
}

// fd: what was made, open; it is held from here on.
void FakeSysfs::noteMade(const std::string& relative, int fd) {
    Made made{relative, {}, ::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    struct stat st {};
    if (made.held >= 0 && ::fstat(made.held, &st) == 0) made.id = fileIdOf(st);
    made_.push_back(made);
}

// Removes the entries, newest first, each while it is still the one made.
void FakeSysfs::removeMadeEntries(std::vector<Made>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->held >= 0)
            removeEntry(rootFd_, it->relative, [&](int folderFd, const std::string& name) {
                struct stat st {};
                return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       fileIdOf(st) == it->id;
            });
        if (it->held >= 0) ::close(it->held);
        it->held = -1;
    }
    entries.clear();
}

std::string FakeSysfs::addUsbDevice(const SimUsbDevice& device) {
    const std::string name = usbNameOf(nextPort_++);
    makeAll(usbDeviceLayout(name, device));
    return name;
}

std::string FakeSysfs::addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                                      const SimHidFunction& function) {
    const std::string hidraw = hidrawNameOf(nextHidraw_++);
    makeAll(hidFunctionLayout(usbName, device, function, nextHidSerial_++, hidraw));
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
    std::vector<Made> gone;
    for (auto it = made_.begin(); it != made_.end();) {
        if (!belongs(it->relative)) {
            ++it;
            continue;
        }
        gone.push_back(*it);
        it = made_.erase(it);
    }
    removeMadeEntries(gone);
}

} // namespace sim
