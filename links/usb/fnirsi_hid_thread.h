// The FNIRSI USB power meter link (HID). Idle until the USB links are built.
#pragma once

#include "links/usb/usb_link.h"

class FnirsiHIDThread : public UsbLink {
  public:
    using UsbLink::UsbLink;
};

// Presence test for the presence thread: a FNIRSI meter is attached.
bool fnirsiMeterUsbPresent();
