// Mervane BLE Helper: does the Bluetooth LE work for Mervane and reports it as
// lines on standard output. Takes no arguments, reads no input.
#include "ble_helper/helper_loop.h"

int main() { return runHelper(); }
