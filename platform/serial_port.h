// Serial ports: opening a port raw and exclusively locked, its speed, modem
// lines, and reads that wait with a time-out and tell a lost device apart.
//
// Every call works on a descriptor the caller owns and may be called from any
// thread, one thread per descriptor at a time. Failures come back as values: a
// SerialPortError whose message names the operation, the device and the OS's
// own text. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

enum class SerialFailure {
    None,
    Open,             // the node could not be opened
    Locked,           // another descriptor holds the exclusive lock
    GetAttributes,    // the terminal settings could not be read
    UnsupportedSpeed, // not one of the speeds the program uses
    SetSpeed,         // the speed could not be set through the custom-speed path
    SetAttributes,    // the settings could not be applied
};

struct SerialPortError {
    SerialFailure failure = SerialFailure::None;
    std::string message; // e.g. "open /dev/ttyUSB0: Permission denied"
};

// The speeds the serial families use: 9600, 19200, 38400, 57600, 115200,
// 230400 and 460800.
bool serialSpeedSupported(int32_t baud);

// Opens path read-write, non-blocking, close-on-exec and without becoming its
// controlling terminal; takes flock(LOCK_EX | LOCK_NB) without waiting; keeps
// the settings found in *saved; applies raw settings built from nothing (CS8,
// CREAD and CLOCAL, every other flag and control character 0, so VMIN and VTIME
// are 0) at baud; discards pending input and output. Returns the descriptor, or
// -1 with *error filled; on failure nothing stays open or locked.
int openSerialPortRaw(const std::string& path, int32_t baud, termios* saved, SerialPortError* error);

// Changes only the input and output speed of an open port, applied at once;
// path only names the port in the message.
bool setSerialSpeed(int fd, int32_t baud, const std::string& path, SerialPortError* error);

// Speed through termios2/BOTHER, for rates without a Bnnn constant
// (serial_speed_linux.cpp). Reads the current settings and changes only the
// speed. False with errno set when the driver refuses it.
bool setSerialSpeedCustom(int fd, int32_t baud);
// The output speed the driver reports in baud, or -1 (tests and diagnostics).
int32_t serialSpeedOf(int fd);

// DTR low, RTS high. False when the port has no modem lines (a pseudo-terminal
// has none); callers treat that as harmless.
bool setModemLinesDtrLowRtsHigh(int fd);

// Writes saved back (applied at once); false when that failed.
bool restoreSerialSettings(int fd, const termios& saved);

// Waits up to timeoutMs for the driver's output queue (TIOCOUTQ) to empty, so
// that bytes just written leave the port. True once it is empty; false at the
// deadline or when the queue cannot be read. Unlike tcdrain this never waits
// longer than asked, whatever a stuck adapter does.
bool waitOutputSent(int fd, int timeoutMs);

// Closes fd (which releases its lock); restores saved first when it is given.
// Output still queued after a short wait (waitOutputSent) is discarded first: a
// USB serial adapter that cannot send would otherwise hold close() for its
// closing delay (30 s by default).
void closeSerialPort(int fd, const termios* saved);

enum class SerialReadStatus {
    Data,       // count bytes were read
    Nothing,    // time-out, or nothing to read right now
    DeviceLost, // hang-up: the device is gone (unplugged, other side closed)
    Error,      // poll or read failed otherwise
};

struct SerialReadResult {
    SerialReadStatus status = SerialReadStatus::Nothing;
    size_t count = 0;
    int error = 0; // errno for DeviceLost (when from read) and Error
};

// Waits up to timeoutMs with poll for the port to become readable, then makes
// one read of at most capacity bytes. A read that returns 0 while poll reports
// a hang-up, and EIO, mean the device is lost.
SerialReadResult readSerialPort(int fd, uint8_t* buffer, size_t capacity, int timeoutMs);

// One write; the number of bytes written, or -1 with errno set.
long writeSerialPort(int fd, const void* data, size_t length);

// "read /dev/ttyUSB0: Input/output error" and the like, for a result above.
std::string describeSerialRead(const SerialReadResult& result, const std::string& path);
