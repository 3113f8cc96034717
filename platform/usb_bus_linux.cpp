// The USB layer on libusb-1.0 (Debian's 1.0.26: libusb_init, one context per session).
#include <libusb.h>

#include "base/number_text.h"
#include "platform/usb_bus.h"

// The wrappers below hand libusb's results on unconverted, so a constant that differed would make
// callers misread failures; a mismatch stops the build instead.
static_assert(usb::kErrorIo == LIBUSB_ERROR_IO && usb::kErrorAccess == LIBUSB_ERROR_ACCESS &&
                  usb::kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
                  usb::kErrorNotFound == LIBUSB_ERROR_NOT_FOUND && usb::kErrorBusy == LIBUSB_ERROR_BUSY &&
                  usb::kErrorTimeout == LIBUSB_ERROR_TIMEOUT &&
                  usb::kErrorOverflow == LIBUSB_ERROR_OVERFLOW && usb::kErrorPipe == LIBUSB_ERROR_PIPE &&
                  usb::kErrorInterrupted == LIBUSB_ERROR_INTERRUPTED &&
                  usb::kErrorOther == LIBUSB_ERROR_OTHER,
              "the USB layer's results are libusb's");

const char* usbErrorName(int code) {
    return libusb_error_name(code);
}

namespace {

// Copies everything by value, endpoints included, so the result stays valid after the libusb
// descriptor it came from is freed.
UsbConfigDescriptor convertConfig(const libusb_config_descriptor& c) {
    UsbConfigDescriptor out;
    out.configurationValue = c.bConfigurationValue;
    for (uint8_t i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface& iface = c.interface[i];
        UsbInterfaceDescriptor converted;
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            UsbAltSettingDescriptor setting;
            setting.interfaceNumber = alt.bInterfaceNumber;
            setting.alternateSetting = alt.bAlternateSetting;
            setting.interfaceClass = alt.bInterfaceClass;
            setting.interfaceSubClass = alt.bInterfaceSubClass;
            setting.interfaceProtocol = alt.bInterfaceProtocol;
            for (uint8_t e = 0; e < alt.bNumEndpoints; ++e)
                setting.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
            converted.altSettings.push_back(std::move(setting));
        }
        out.interfaces.push_back(std::move(converted));
    }
    return out;
}

// Owns the libusb handle from construction on and closes it exactly once, in the destructor. The
// calls forward to libusb and return its result as it is. The session's context has to outlive
// this object, since libusb_close still needs it.
class LibusbDeviceHandle : public UsbDeviceHandle {
  public:
    explicit LibusbDeviceHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbDeviceHandle() override { libusb_close(handle_); }

    int getConfiguration(int& value) override { return libusb_get_configuration(handle_, &value); }
    int setConfiguration(int value) override { return libusb_set_configuration(handle_, value); }
    int claimInterface(int number) override { return libusb_claim_interface(handle_, number); }
    int releaseInterface(int number) override { return libusb_release_interface(handle_, number); }
    int setInterfaceAltSetting(int number, int alternateSetting) override {
        return libusb_set_interface_alt_setting(handle_, number, alternateSetting);
    }
    // length has to fit an int, because libusb counts in int. To libusb a timeoutMs of 0 means no
    // time limit.
    int bulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, int timeoutMs,
                     size_t& transferred) override {
        int moved = 0;
        const int r = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &moved,
                                           static_cast<unsigned>(timeoutMs));
        // Set whatever r says: after a time-out with 512 of 1024 bytes moved, the caller gets the
        // error together with 512 and can go on from there.
        transferred = moved > 0 ? static_cast<size_t>(moved) : 0;
        return r;
    }

  private:
    libusb_device_handle* handle_;
};

// Owns one libusb context and at most one device list. list_ and count_ change together: count_ is
// 0 whenever list_ is null, so the index check in each method also covers calls made before
// listDevices or after freeDeviceList.
class LibusbSession : public UsbSession {
  public:
    explicit LibusbSession(libusb_context* context) : context_(context) {}
    ~LibusbSession() override {
        // The list belongs to the context, so it has to go before libusb_exit.
        freeDeviceList();
        libusb_exit(context_);
    }

    int listDevices(const std::atomic<bool>*) override { // the list is at hand: nothing to wait for
        // A second call replaces the list; without this the earlier one would leak. It also sets
        // count_ to 0, which the failure path below relies on.
        freeDeviceList();
        const ssize_t n = libusb_get_device_list(context_, &list_);
        if (n < 0) {
            list_ = nullptr;
            return static_cast<int>(n);
        }
        count_ = static_cast<size_t>(n);
        return static_cast<int>(n);
    }
    // out is written only on success, as in configDescriptor and open.
    int deviceDescriptor(size_t index, UsbDeviceDescriptor& out) override {
        if (index >= count_) return usb::kErrorNotFound;
        libusb_device_descriptor d{};
        const int r = libusb_get_device_descriptor(list_[index], &d);
        if (r != 0) return r;
        out = {d.idVendor, d.idProduct, d.bNumConfigurations};
        return 0;
    }
    int configDescriptor(size_t index, uint8_t configIndex, UsbConfigDescriptor& out) override {
        if (index >= count_) return usb::kErrorNotFound;
        libusb_config_descriptor* c = nullptr;
        const int r = libusb_get_config_descriptor(list_[index], configIndex, &c);
        if (r != 0) return r;
        out = convertConfig(*c);
        // libusb allocated c for this call; out holds its own copy by now.
        libusb_free_config_descriptor(c);
        return 0;
    }
    std::string deviceNode(size_t index) override {
        if (index >= count_) return {};
        // Padded to three digits as the kernel names these nodes: bus 1, address 12 gives
        // /dev/bus/usb/001/012.
        return cFormat("/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list_[index]),
                       libusb_get_device_address(list_[index]));
    }
    int open(size_t index, std::unique_ptr<UsbDeviceHandle>& out) override {
        if (index >= count_) return usb::kErrorNotFound;
        libusb_device_handle* h = nullptr;
        const int r = libusb_open(list_[index], &h);
        if (r != 0) return r;
        // The kernel's usbtmc driver binds every USBTMC interface; without this
        // every claim fails with LIBUSB_ERROR_BUSY. Not supported: nothing to detach.
        libusb_set_auto_detach_kernel_driver(h, 1);
        // From here the wrapper owns h and closes it.
        out = std::make_unique<LibusbDeviceHandle>(h);
        return 0;
    }
    void freeDeviceList() override {
        // The 1 also drops the list's reference to each device. An opened handle holds a reference
        // of its own, which is why it outlives the list.
        if (list_) libusb_free_device_list(list_, 1);
        list_ = nullptr;
        count_ = 0;
    }

  private:
    libusb_context* context_;
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

class LibusbBus : public UsbBus {
  public:
    // Each session gets its own context instead of libusb's shared default one, so sessions on
    // different threads have no libusb state in common. On failure out stays as it was.
    int openSession(std::unique_ptr<UsbSession>& out) override {
        libusb_context* context = nullptr;
        const int r = libusb_init(&context);
        if (r != 0) return r;
        out = std::make_unique<LibusbSession>(context);
        return 0;
    }
};

} // namespace

std::unique_ptr<UsbBus> makeLibusbBus() {
    return std::make_unique<LibusbBus>();
}
