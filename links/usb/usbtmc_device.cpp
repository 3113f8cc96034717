// The USBTMC device layer: the search over the bus, bulk transfers cut into
// short slices, the write and the query with their framing, model names, and
// the presence test.
#include "links/usb/usbtmc_device.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/error_log.h"
#include "base/number_text.h"
#include "base/test_hooks.h"
#include "links/usb/usbtmc_framing.h"
#include "platform/hid_device.h"

namespace {

constexpr uint16_t kSupportedVendors[] = {0xF4EC, 0x5345}; // Siglent, UNI-T; in the presence test's order
constexpr uint16_t kUnitVendor = 0x5345;
constexpr uint8_t kClassVendorSpecific = 0xFF;
constexpr uint8_t kClassApplicationSpecific = 0xFE;
constexpr uint8_t kUsbtmcLikeSubClasses[] = {1, 3, 5}; // DFU, USBTMC, and what some meters report
constexpr const char* kUdevRuleName = "60-mervane-usbtmc.rules";

struct ModelRow {
    int32_t productId;
    const char* name;
};
constexpr ModelRow kSiglentModels[] = {{0x1201, "SDM3045"},  {0x1202, "SDM3045"}, {0x1204, "SDM3045"},
                                       {0x1203, "SDM3045X"}, {0x1205, "SDM3055"}, {0x1206, "SDM3065X"}};

bool isSupportedVendor(uint16_t vendor) {
    return std::find(std::begin(kSupportedVendors), std::end(kSupportedVendors), vendor) !=
           std::end(kSupportedVendors);
}

// [SECTION] The search

// Pass 0 admits the alternate settings that look like USBTMC; pass 1 admits all.
bool admitted(int pass, const UsbAltSettingDescriptor& alt) {
    if (pass == 1 || alt.interfaceClass == kClassVendorSpecific) return true;
    return alt.interfaceClass == kClassApplicationSpecific &&
           std::find(std::begin(kUsbtmcLikeSubClasses), std::end(kUsbtmcLikeSubClasses),
                     alt.interfaceSubClass) != std::end(kUsbtmcLikeSubClasses);
}

struct BulkPair {
    uint8_t in = 0;
    uint8_t out = 0;
};

// The bulk endpoints of an alternate setting; a later one of the same
// direction replaces an earlier one.
BulkPair bulkPairOf(const UsbAltSettingDescriptor& alt) {
    BulkPair pair;
    for (const UsbEndpointDescriptor& e : alt.endpoints) {
        if ((e.attributes & usb::kTransferTypeMask) != usb::kTransferTypeBulk) continue;
        ((e.address & usb::kEndpointIn) ? pair.in : pair.out) = e.address;
    }
    return pair;
}

// Setting the configuration that is already active is a lightweight reset of
// the device in libusb, which would reset the meter on every search: it is set
// only when it differs. BUSY: a kernel driver holds an interface of the active
// configuration, which is then kept.
bool selectConfiguration(UsbDeviceHandle& device, int value) {
    int active = 0;
    if (device.getConfiguration(active) == 0 && active == value) return true;
    const int r = device.setConfiguration(value);
    return r == 0 || r == usb::kErrorBusy;
}

struct Found {
    int interfaceNumber = -1;
    int alternateSetting = 0;
    int pass = 0;
    BulkPair pair;
};

// Both passes over the opened device; true with the winning interface claimed.
bool findBulkPair(UsbSession& session, size_t index, const UsbDeviceDescriptor& descriptor,
                  UsbDeviceHandle& device, Found& found) {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint8_t ci = 0; ci < descriptor.numConfigurations; ++ci) {
            UsbConfigDescriptor config;
            if (session.configDescriptor(index, ci, config) != 0) continue;
            if (!selectConfiguration(device, config.configurationValue)) continue;
            for (const UsbInterfaceDescriptor& iface : config.interfaces) {
                if (iface.altSettings.empty()) continue;
                const int number = iface.altSettings.front().interfaceNumber;
                const int claimed = device.claimInterface(number);
                if (claimed == usb::kErrorBusy || claimed == usb::kErrorAccess) {
                    logErrorLine(
                        cFormat("[USBTMC] libusb_claim_interface if=%d %s", number, usbErrorName(claimed)));
                    continue;
                }
                if (claimed != 0) continue;
                for (const UsbAltSettingDescriptor& alt : iface.altSettings) {
                    if (!admitted(pass, alt)) continue;
                    if (device.setInterfaceAltSetting(number, alt.alternateSetting) != 0 ||
                        alt.endpoints.empty())
                        continue;
                    const BulkPair pair = bulkPairOf(alt);
                    if (pair.in != 0 && pair.out != 0) {
                        found = {number, alt.alternateSetting, pass, pair};
                        return true;
                    }
                }
                device.releaseInterface(number);
            }
        }
    }
    return false;
}

// A refused open is reported every search, but a missing permission only once
// per device node: it will not change by itself, and the message says how to fix it.
void reportOpenFailure(UsbSession& session, size_t index, uint16_t productId, int result,
                       UsbtmcSearchMemory& memory) {
    const std::string line =
        cFormat("[USBTMC] libusb_open Siglent PID=0x%x %s", productId, usbErrorName(result));
    if (result != usb::kErrorAccess) {
        logErrorLine(line);
        return;
    }
    const std::string node = session.deviceNode(index);
    if (!memory.deniedNodes.insert(node).second) return;
    logErrorLine(line + ": no permission to open " + printableLine(node) + "; the udev rule " +
                 kUdevRuleName + " grants it (copy it to /etc/udev/rules.d, then plug the meter in again)");
}

// [SECTION] Transfers

bool stopping(const MacUsbtmcHandle& handle) {
    return handle.keepGoing && !handle.keepGoing->load();
}

// Moves all of data out within the write time-out, slice by slice; a slice
// that timed out after part of the data went on resumes where it stopped.
bool bulkOut(MacUsbtmcHandle& handle, const uint8_t* data, size_t length) {
    if (handle.kind == 0 || !handle.deviceHandle) return false;
    size_t done = 0;
    for (int waited = 0; waited < kUsbtmcWriteTimeoutMs; waited += kUsbtmcTransferSliceMs) {
        if (stopping(handle)) return false;
        const int slice = std::min(kUsbtmcTransferSliceMs, kUsbtmcWriteTimeoutMs - waited);
        size_t moved = 0;
        const int r = handle.deviceHandle->bulkTransfer(handle.outEndpoint, const_cast<uint8_t*>(data + done),
                                                        length - done, slice, moved);
        done += std::min(moved, length - done);
        if (done == length) return true;
        if (r != usb::kErrorTimeout) return false;
    }
    return false;
}

// One IN transfer into buffer within what is left of the read budget
// (waitedMs counts the slices that timed out); 0 or a failure's result.
int bulkIn(MacUsbtmcHandle& handle, uint8_t* buffer, size_t capacity, int& waitedMs, size_t& received) {
    received = 0;
    if (handle.kind == 0 || !handle.deviceHandle) return usb::kErrorNoDevice;
    while (received < capacity) {
        if (stopping(handle) || waitedMs >= kUsbtmcReadTimeoutMs) return usb::kErrorTimeout;
        const int slice = std::min(kUsbtmcTransferSliceMs, kUsbtmcReadTimeoutMs - waitedMs);
        size_t moved = 0;
        const int r = handle.deviceHandle->bulkTransfer(handle.inEndpoint, buffer + received,
                                                        capacity - received, slice, moved);
        received += std::min(moved, capacity - received);
        if (r != usb::kErrorTimeout) return r;
        // Part of a longer message may have come: the rest follows in the next slice.
        waitedMs += slice;
    }
    return 0;
}

} // namespace

// [SECTION] Handle, search, write and query

void MacUsbtmcHandle::close() {
    if (deviceHandle && interfaceNumber >= 0) deviceHandle->releaseInterface(interfaceNumber);
    deviceHandle.reset();
    context.reset();
    kind = 0;
    interfaceNumber = -1;
    inEndpoint = outEndpoint = 0;
    name.clear();
}

bool openFirstUsbtmcDevice(MacUsbtmcHandle& handle, UsbBus& bus, UsbtmcSearchMemory& memory) {
    std::unique_ptr<UsbSession> session;
    if (bus.openSession(session) != 0 || !session) {
        logErrorLine("[USBTMC] libusb_init failed");
        return false;
    }
    const int count = session->listDevices(handle.keepGoing);
    if (count < 0) return false;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        UsbDeviceDescriptor descriptor;
        if (session->deviceDescriptor(i, descriptor) != 0 || !isSupportedVendor(descriptor.vendorId))
            continue;
        std::unique_ptr<UsbDeviceHandle> device;
        const int opened = session->open(i, device);
        if (opened != 0 || !device) {
            reportOpenFailure(*session, i, descriptor.productId, opened, memory);
            continue;
        }
        Found found;
        if (!findBulkPair(*session, i, descriptor, *device, found)) continue; // the device closes here
        session->freeDeviceList();
        handle.close();
        handle.kind = 2;
        handle.context = std::move(session);
        handle.deviceHandle = std::move(device);
        handle.interfaceNumber = found.interfaceNumber;
        handle.inEndpoint = found.pair.in;
        handle.outEndpoint = found.pair.out;
        handle.name = modelNameFromVidPid(descriptor.vendorId, descriptor.productId);
        logErrorLine(cFormat("[USBTMC] libusb: %s if=%d alt=%d pass=%d", handle.name.c_str(),
                             found.interfaceNumber, found.alternateSetting, found.pass));
        return true;
    }
    session->freeDeviceList();
    session.reset();
    logErrorLine("[USBTMC] libusb: no usable bulk IN/OUT for Siglent VID (tried USBTMC class + any bulk)");
    return false;
}

bool usbtmcWrite(MacUsbtmcHandle& handle, uint8_t& tag, const char* text) {
    const std::vector<uint8_t> message = usbtmcDevDepMsgOut(tag, text, std::strlen(text));
    return bulkOut(handle, message.data(), message.size());
}

int32_t usbtmcQuery(MacUsbtmcHandle& handle, uint8_t& tag, const char* command, char* reply,
                    uint64_t capacity) {
    if (capacity > 0) reply[0] = '\0';
    if (!usbtmcWrite(handle, tag, command)) return -1;
    const uint8_t requestTag = tag;
    const auto request = usbtmcRequestDevDepMsgIn(tag);
    if (!bulkOut(handle, request.data(), request.size())) return -1;

    uint8_t message[kUsbtmcReplyTransferBytes];
    int waitedMs = 0;
    for (int skipped = 0;; ++skipped) {
        size_t received = 0;
        if (bulkIn(handle, message, sizeof message, waitedMs, received) != 0) return -1;
        const UsbtmcDecodedReply r = usbtmcDecodeReply(message, received, requestTag, reply, capacity);
        if (r.kind == UsbtmcReplyKind::Reply) return static_cast<int32_t>(r.length);
        // A reply that came after its read timed out would otherwise answer this
        // query, and every later one would get the answer of the one before.
        if (skipped >= kUsbtmcMaxSkippedReplies) return -1;
        if (r.kind == UsbtmcReplyKind::OtherTag)
            logErrorLine(
                cFormat("[USBTMC] Skipped a late reply (tag %u, waiting for %u)", r.tag, requestTag));
        else
            logErrorLine(cFormat("[USBTMC] Skipped %zu bytes that are no reply", received));
    }
}

// [SECTION] Model names and presence

std::string modelNameFromVidPid(int32_t vendorId, int32_t productId) {
    if (vendorId == kUnitVendor) return "UNI-T DMM";
    if (productId < 0) return "Siglent USB";
    for (const ModelRow& row : kSiglentModels)
        if (row.productId == productId) return row.name;
    return cFormat("Siglent USB (PID 0x%04X)", static_cast<unsigned>(productId));
}

bool siglentUsbtmcPresent(std::string* modelName) {
    if (modelName) modelName->clear();
    const std::string socket = testhooks::value(testhooks::kUsbtmcSocket);
    if (!socket.empty()) {
        std::error_code ec;
        return std::filesystem::is_socket(socket, ec);
    }
    const std::vector<hid::UsbDeviceInfo> devices = hid::backend().usbDevices();
    for (uint16_t vendor : kSupportedVendors) {
        for (const hid::UsbDeviceInfo& d : devices) {
            if (d.vendorId != vendor) continue;
            if (modelName) *modelName = modelNameFromVidPid(vendor, d.productId);
            return true;
        }
    }
    return false;
}

std::unique_ptr<UsbBus> usbtmcBusFromEnvironment() {
    const std::string socket = testhooks::value(testhooks::kUsbtmcSocket);
    return socket.empty() ? makeLibusbBus() : makeSocketUsbBus(socket);
}
