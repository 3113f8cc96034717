// CSV recording: the file a recording writes to, and the pieces of its format
// as pure functions (the window's members that drive them are in
// csv_recording.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "model/measurement_queue.h"

// The open recording file. It is created exclusively, so a recording never
// replaces an existing file, and written with plain writes: each row is with
// the kernel when write() returns, and a failure comes back with its reason.
// Main thread only.
class CsvFile {
  public:
    CsvFile() = default;
    ~CsvFile();
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    // Creates folder/stem.csv; when that name is taken, folder/stem-1.csv,
    // stem-2.csv and so on. path is the file it tried last. False with a
    // message naming the file and the system's reason when nothing was created.
    bool create(const std::string& folder, const std::string& stem, std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    // Writes all of text; false with a message when any of it could not be
    // written, and then the file is cut back to what the earlier writes left, so
    // it never ends in part of a row ("58.00000000" cut to "5" reads as a number).
    bool write(const std::string& text, std::string& error);
    // Closes the file; false with a message when the system reports an error
    // (for example a delayed write failure). Closed either way.
    bool close(std::string& error);
    // Closes and removes the file (a recording that never got its header).
    void discard();

  private:
    int fd_ = -1;
    std::string path_;
    off_t size_ = 0; // what the whole writes so far amount to
};

constexpr const char* kCsvHeader = "Index,Timestamp,Mode,Value,Unit\n";

// The sample interval in microseconds for an interval value and its unit
// (0 us, 1 ms, 2 s, 3 min, 4 hr; other units count as seconds). 0 means every
// reading: a value of 0 or less, or one that is not a finite number. A positive
// interval below 1 us counts as 1; one too large for 64 bits as the largest.
int64_t csvIntervalMicros(double value, int32_t unit);

// The Value field of a reading that is not overloaded: fixed point with 8
// decimals, unless that would lose significant digits (2.2 nF is not
// 0.00000000); then the shortest general form that reads back the same.
std::string csvValueText(double value);

// One row with its line end: index, time stamp in microseconds, function
// name, value (or "OL") and unit.
std::string csvRow(uint64_t index, const MeasurementData& reading, bool overloaded);

// Whether a reading is thinned out by the interval: only while a last row
// exists, when fewer than intervalUs microseconds passed since it.
bool csvSkipsReading(int64_t intervalUs, bool hasLastRow, int64_t lastRowNs, int64_t readingNs);
