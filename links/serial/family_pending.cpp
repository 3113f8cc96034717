// Placeholders until the serial families land: each family's file pair
// replaces these definitions, and this file goes away with them.
#include "links/serial/serial_thread.h"

// A probe stub reports that its meter was not found, without touching the descriptor or using up
// any of the budget; the parameters stay unnamed because nothing reads them.
bool SerialThread::probePldMeterUnixFd(int, int) { return false; }
bool SerialThread::probeQianliMeterUnixFd(int, int) { return false; }
bool SerialThread::probeMbmMeterUnixFd(int, int) { return false; }
// An empty string stands for no id; the port path is ignored.
std::string SerialThread::uulDeviceIdForPort(const std::string&) { return {}; }
std::string SerialThread::mbmDeviceIdForPort(const std::string&) { return {}; }
std::string SerialThread::pldDeviceIdForPort(const std::string&) { return {}; }
std::string SerialThread::qianliDeviceIdForPort(const std::string&) { return {}; }

// False from an identify stub means the family did not claim the port, and false from a poll stub
// means no reading was stored. Neither does any I/O or changes the link's state.
bool SerialThread::ridenTryIdentify() { return false; }
bool SerialThread::ridenPollOnce() { return false; }
void SerialThread::ridenDrainCommands() {}
bool SerialThread::ridenWriteRegister(uint16_t, uint16_t) { return false; }
bool SerialThread::ridenAbsorbWriteSingleResponse() { return false; }

// False tells the caller that nothing was sent.
bool SerialThread::avhzySendFramed(const uint8_t*, size_t) { return false; }
bool SerialThread::avhzyTryIdentify() { return false; }
bool SerialThread::avhzyPollOnce() { return false; }

bool SerialThread::uulTryIdentify() { return false; }
bool SerialThread::uulPollOnce() { return false; }
bool SerialThread::mbmTryIdentify() { return false; }
bool SerialThread::mbmPollOnce() { return false; }

bool SerialThread::pldTryIdentify() { return false; }
bool SerialThread::pldPollOnce() { return false; }

bool SerialThread::qianliSendPacket(uint8_t, uint8_t, const uint8_t*, size_t) { return false; }
bool SerialThread::qianliTryIdentify() { return false; }
bool SerialThread::qianliPollOnce() { return false; }
