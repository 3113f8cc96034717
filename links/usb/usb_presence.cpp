// USB presence tests of the presence thread.
//
// FIXME: the hidraw searches land with the HID links; until then no HID
// instrument is ever reported, so hot-plug never switches a HID link on. The
// USBTMC presence test lives with the USBTMC device layer.
#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"

bool fnirsiMeterUsbPresent() { return false; }

bool unitHidMeterPresent() { return false; }
