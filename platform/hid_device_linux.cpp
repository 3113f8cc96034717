// The hidraw backend: sysfs for the lists, the device node for everything else.
//
// sysfs layout it relies on (Debian 12 kernels):
//   class/hidraw/hidrawN/device          -> the HID device (…/0003:VVVV:PPPP.NNNN)
//   class/hidraw/hidrawN/device/uevent    HID_ID=0003:0000VVVV:0000PPPP, HID_NAME=…
//   class/hidraw/hidrawN/device/report_descriptor (binary, world-readable)
//   <HID device>/..                       the USB interface (bInterfaceNumber)
//   <HID device>/../..                    the USB device (idVendor, idProduct, product)
//   bus/usb/devices/*                     USB devices (and interfaces, which have no idVendor)
#include "platform/hid_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/hidraw.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/test_hooks.h"

namespace hid {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBufferBytes = 4096;   // hidraw's largest report, plus its number
constexpr size_t kWriteBufferBytes = 1024;  // our reports are 64 bytes at most
constexpr int kMaxReadsPerWake = 64;        // the kernel queues 64 reports per open file
constexpr size_t kMaxSysfsFileBytes = 4096; // sysfs attributes are one page at most

// A sysfs file's bytes as they are; empty when unreadable.
std::string readBinaryAttribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes(kMaxSysfsFileBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// A sysfs text attribute, without its trailing line feed.
std::string readAttribute(const fs::path& path) {
    std::string text = readBinaryAttribute(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

bool parseHex(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// "0003:00002E3C:00005558" from the HID device's uevent.
bool parseHidId(const std::string& uevent, uint16_t& vendor, uint16_t& product, std::string& name) {
    bool found = false;
    size_t begin = 0;
    while (begin < uevent.size()) {
        size_t end = uevent.find('\n', begin);
        if (end == std::string::npos) end = uevent.size();
        const std::string line = uevent.substr(begin, end - begin);
        begin = end + 1;
        if (line.rfind("HID_NAME=", 0) == 0) name = line.substr(9);
        if (line.rfind("HID_ID=", 0) != 0) continue;
        const std::string id = line.substr(7);
        const size_t c1 = id.find(':'), c2 = id.find(':', c1 == std::string::npos ? 0 : c1 + 1);
        uint32_t v = 0, p = 0;
        if (c1 == std::string::npos || c2 == std::string::npos ||
            !parseHex(id.substr(c1 + 1, c2 - c1 - 1), v) || !parseHex(id.substr(c2 + 1), p))
            continue;
        vendor = static_cast<uint16_t>(v);
        product = static_cast<uint16_t>(p);
        found = true;
    }
    return found;
}

// Whether the first Usage Page item of a report descriptor names a
// vendor-defined page (0xFF00 to 0xFFFF). Short items only; a long item ends
// the search.
bool startsInVendorPage(const std::string& descriptor) {
    size_t i = 0;
    while (i < descriptor.size()) {
        const uint8_t prefix = static_cast<uint8_t>(descriptor[i]);
        if (prefix == 0xFE) return false;
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > descriptor.size()) return false;
        if ((prefix & 0xFC) == 0x04) { // global item, tag 0: Usage Page
            uint32_t page = 0;
            for (size_t k = 0; k < size; ++k)
                page |= static_cast<uint32_t>(static_cast<uint8_t>(descriptor[i + 1 + k])) << (8 * k);
            return (page & 0xFFFF) >= 0xFF00;
        }
        i += 1 + size;
    }
    return false;
}

// The entries of a folder. Never throws: a folder that vanishes while it is
// read (a device unplugged during the listing) just ends the list.
std::vector<fs::path> listFolder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

// hidraw10 after hidraw9.
bool nodeNameLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

class FdDevice final : public Device {
  public:
    // lockFd: the descriptor that holds a socket node's lock, or -1.
    FdDevice(int fd, bool socket, HidDeviceInfo info, int lockFd = -1)
        : fd_(fd), socket_(socket), lockFd_(lockFd), info_(std::move(info)) {}
    ~FdDevice() override {
        ::close(fd_);
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    FdDevice(const FdDevice&) = delete;
    FdDevice& operator=(const FdDevice&) = delete;

    bool writeOutput(uint8_t reportId, const uint8_t* data, size_t len, int* err) override {
        uint8_t buffer[kWriteBufferBytes];
        size_t n = 0;
        if (socket_) buffer[n++] = static_cast<uint8_t>(SocketPacket::Output);
        if (n + 1 + len > sizeof buffer) return fail(err, EMSGSIZE);
        buffer[n++] = reportId;
        if (len) std::memcpy(buffer + n, data, len);
        return send(buffer, n + len, err);
    }

    bool setFeature(const uint8_t* withId, size_t len, int* err) override {
        uint8_t buffer[kWriteBufferBytes];
        if (len == 0 || len + 1 > sizeof buffer) return fail(err, EINVAL);
        if (socket_) {
            buffer[0] = static_cast<uint8_t>(SocketPacket::Feature);
            std::memcpy(buffer + 1, withId, len);
            return send(buffer, len + 1, err);
        }
        std::memcpy(buffer, withId, len);
        if (::ioctl(fd_, HIDIOCSFEATURE(len), buffer) < 0) return fail(err, errno);
        return true;
    }

    bool pump(std::chrono::milliseconds slice, bool firstOnly, const ReportHandler& onReport) override {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + slice;
        uint8_t buffer[kReadBufferBytes];
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return true; // poll itself failed; the device may still be there
            }
            if (n == 0) return true;
            bool delivered = false;
            if (p.revents & POLLIN) {
                for (int i = 0; i < kMaxReadsPerWake; ++i) {
                    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                    if (got > 0) {
                        onReport(buffer, static_cast<size_t>(got));
                        delivered = true;
                        continue;
                    }
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && errno == EAGAIN) break;
                    return false; // end of stream, EIO, ENODEV, ECONNRESET
                }
            } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return false;
            }
            if ((firstOnly && delivered) || clock::now() >= deadline) return true;
        }
    }

    const HidDeviceInfo& info() const override { return info_; }

  private:
    static bool fail(int* err, int e) {
        if (err) *err = e;
        return false;
    }

    bool send(const uint8_t* buffer, size_t length, int* err) {
        for (;;) {
            // A socket whose peer has gone must give EPIPE, not end the program.
            const ssize_t n =
                socket_ ? ::send(fd_, buffer, length, MSG_NOSIGNAL) : ::write(fd_, buffer, length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(err, errno);
            if (static_cast<size_t>(n) != length) return fail(err, EIO);
            return true;
        }
    }

    int fd_;
    bool socket_;
    int lockFd_;
    HidDeviceInfo info_;
};

OpenError classify(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return OpenError::Permission;
    case EWOULDBLOCK:
        return OpenError::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
        return OpenError::NotFound;
    default:
        return OpenError::Other;
    }
}

std::unique_ptr<Device> failOpen(OpenError* error, int* err, int e, int fd = -1, int fd2 = -1) {
    if (fd >= 0) ::close(fd);
    if (fd2 >= 0) ::close(fd2);
    if (error) *error = classify(e);
    if (err) *err = e;
    return nullptr;
}

class HidrawBackend final : public Backend {
  public:
    HidrawBackend(std::string sysRoot, std::string devRoot)
        : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}

    std::vector<UsbDeviceInfo> usbDevices() override {
        std::vector<UsbDeviceInfo> list;
        for (const fs::path& entry : listFolder(sys_ / "bus" / "usb" / "devices")) {
            uint32_t vendor = 0, product = 0;
            if (!parseHex(readAttribute(entry / "idVendor"), vendor) ||
                !parseHex(readAttribute(entry / "idProduct"), product))
                continue; // an interface, or a device going away
            list.push_back({static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
                            readAttribute(entry / "product")});
        }
        return list;
    }

    std::vector<HidDeviceInfo> hidDevices() override {
        std::vector<std::string> names;
        for (const fs::path& entry : listFolder(sys_ / "class" / "hidraw"))
            names.push_back(entry.filename().string());
        std::sort(names.begin(), names.end(), nodeNameLess);

        std::vector<HidDeviceInfo> list;
        std::error_code ec;
        for (const std::string& name : names) {
            const fs::path hidDevice = fs::weakly_canonical(sys_ / "class" / "hidraw" / name / "device", ec);
            if (ec) continue;
            HidDeviceInfo info;
            std::string hidName;
            if (!parseHidId(readAttribute(hidDevice / "uevent"), info.vendorId, info.productId, hidName))
                continue;
            info.node = (dev_ / name).string();
            info.vendorUsagePage = startsInVendorPage(readBinaryAttribute(hidDevice / "report_descriptor"));
            uint32_t interface = 0;
            if (parseHex(readAttribute(hidDevice.parent_path() / "bInterfaceNumber"), interface))
                info.interfaceNumber = static_cast<int>(interface);
            info.usbDevice = hidDevice.parent_path().parent_path().string();
            info.product = readAttribute(fs::path(info.usbDevice) / "product");
            if (info.product.empty()) info.product = hidName;
            list.push_back(std::move(info));
        }
        return list;
    }

    std::unique_ptr<Device> open(const HidDeviceInfo& device, OpenError* error, int* err) override {
        if (error) *error = OpenError::None;
        if (err) *err = 0;
        struct stat st {};
        if (::stat(device.node.c_str(), &st) != 0) return failOpen(error, err, errno);
        if (S_ISSOCK(st.st_mode)) return connectSocket(device, error, err);

        const int fd = ::open(device.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return failOpen(error, err, errno);
        if (!lockExclusive(fd)) return failOpen(error, err, errno, fd);
        hidraw_devinfo raw{};
        if (::ioctl(fd, HIDIOCGRAWINFO, &raw) != 0) return failOpen(error, err, errno, fd);
        // The node number may have passed to another device since the listing.
        if (static_cast<uint16_t>(raw.vendor) != device.vendorId ||
            static_cast<uint16_t>(raw.product) != device.productId)
            return failOpen(error, err, ENODEV, fd);
        return std::make_unique<FdDevice>(fd, false, device);
    }

  private:
    // Whoever holds the lock owns the device: two programs polling one meter
    // through one bridge would read each other's replies.
    static bool lockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

    // A simulated device, held through the lock file its server keeps beside
    // the socket, so that a second program finds it busy as it would a real node.
    // A server that keeps no such file is connected without a lock: it takes
    // one client at a time itself.
    static std::unique_ptr<Device> connectSocket(const HidDeviceInfo& device, OpenError* error, int* err) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (device.node.size() >= sizeof address.sun_path) return failOpen(error, err, ENAMETOOLONG);
        std::memcpy(address.sun_path, device.node.c_str(), device.node.size() + 1);
        const int lockFd = ::open((device.node + kSocketLockSuffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (lockFd < 0 && errno != ENOENT) return failOpen(error, err, errno);
        if (lockFd >= 0 && !lockExclusive(lockFd)) return failOpen(error, err, errno, lockFd);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return failOpen(error, err, errno, lockFd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return failOpen(error, err, errno, fd, lockFd);
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            return failOpen(error, err, errno, fd, lockFd);
        return std::make_unique<FdDevice>(fd, true, device, lockFd);
    }

    fs::path sys_;
    fs::path dev_;
};

std::mutex backendMutex;
Backend* testBackend = nullptr;

} // namespace

std::unique_ptr<Backend> makeHidrawBackend(const std::string& sysRoot, const std::string& devRoot) {
    return std::make_unique<HidrawBackend>(sysRoot, devRoot);
}

Backend& backend() {
    std::lock_guard<std::mutex> lock(backendMutex);
    if (testBackend) return *testBackend;
    static const std::unique_ptr<Backend> standard = [] {
        std::string sys = testhooks::value(testhooks::kSysfsRoot);
        std::string dev = testhooks::value(testhooks::kDeviceDir);
        return makeHidrawBackend(sys.empty() ? "/sys" : sys, dev.empty() ? "/dev" : dev);
    }();
    return *standard;
}

void setBackendForTesting(Backend* replacement) {
    std::lock_guard<std::mutex> lock(backendMutex);
    testBackend = replacement;
}

std::unique_ptr<Device> deviceOnDescriptorForTesting(int fd, const HidDeviceInfo& info) {
    return std::make_unique<FdDevice>(fd, false, info);
}

std::string describe(const char* operation, const std::string& node, int err) {
    return std::string(operation) + " " + node + ": " + std::strerror(err);
}

} // namespace hid
