/*
 * Turns each entry of a sysfs folder that has a valid vendor id into a record, then sorts the
 * records by name, as directory order is unspecified. One hexadecimal reader serves both id files:
 * its -1 skips the entry for a vendor but is stored for a product.
 */
#include "platform/usb_sysfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/number_text.h"

namespace {

constexpr long kMaxId = 0xFFFF;

// The file's first line read as a hexadecimal identifier ("f4ec"); -1 when it
// cannot be read or is not one.
long readHexId(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text) || text.empty() || text.size() > 4) return -1;
    char* end = nullptr;
    const long v = cStrtol(text.c_str(), &end, 16);
    // Refuses trailing characters ("12g4") and a signed value such as "-1".
    if (*end != '\0' || v < 0 || v > kMaxId) return -1;
    return v;
}

} // namespace

std::vector<UsbSysfsDevice> listUsbDevicesInSysfs(const std::string& root) {
    std::vector<UsbSysfsDevice> devices;
    std::error_code ec;
    // With ec, a failed open or step ends the loop instead of throwing, and the entries gathered
    // so far are returned.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const long vendor = readHexId(it->path() / "idVendor");
        if (vendor < 0) continue;
        UsbSysfsDevice d;
        d.name = it->path().filename().string();
        d.vendorId = static_cast<uint16_t>(vendor);
        d.productId = static_cast<int32_t>(readHexId(it->path() / "idProduct"));
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(),
              [](const UsbSysfsDevice& a, const UsbSysfsDevice& b) { return a.name < b.name; });
    return devices;
}
