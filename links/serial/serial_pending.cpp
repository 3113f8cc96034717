// FIXME: placeholder until the serial link's port operations land; lets the
// family files link for their decoder tests. Removed when they arrive.
#include "links/serial/serial_thread.h"

long SerialThread::readData(uint8_t*, size_t, int) { return -1; }
bool SerialThread::writeRaw(const uint8_t*, size_t) { return false; }
bool SerialThread::applyBaudRate(int32_t) { return false; }
