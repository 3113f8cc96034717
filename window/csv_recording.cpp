// CSV recording of the readings the queue drain hands over: one row per
// reading, optionally thinned to one row per sample interval. Every row goes to
// the kernel as it is written, so a crash loses at most the row being written;
// a row that could not be written ends the recording and is not counted.
#include "window/csv_recording.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "base/error_log.h"
#include "base/number_text.h"
#include "window/ui_renderer.h"

namespace {

// Microseconds per unit: us, ms, s, min, hr.
constexpr double kUnitMicros[] = {1.0, 1e3, 1e6, 6e7, 3.6e9};
constexpr double kSecondMicros = 1e6;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kOverloadMagnitude = 1e30;
// Significant digits the fixed-point field may lose: none beyond this fraction.
constexpr double kFixedRelativeTolerance = 1e-9;
constexpr int kMaxNameSuffix = 999;
constexpr int kLastNamedMode = 15; // modes above have no display name of their own
constexpr int kLastUnitMode = 12;  // modes above are written without a unit

std::string systemReason(int error) { return std::strerror(error); }

} // namespace

// [SECTION] The recording file

CsvFile::~CsvFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool CsvFile::create(const std::string& folder, const std::string& stem, std::string& path, std::string& error) {
    if (fd_ >= 0) {
        error = "a recording file is already open";
        return false;
    }
    for (int n = 0; n <= kMaxNameSuffix; ++n) {
        path = folder + "/" + stem + (n == 0 ? "" : "-" + std::to_string(n)) + ".csv";
        // O_EXCL also refuses a dangling symbolic link of that name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            fd_ = fd;
            path_ = path;
            size_ = 0;
            return true;
        }
        if (errno != EEXIST) {
            error = systemReason(errno);
            return false;
        }
    }
    error = "every name up to -" + std::to_string(kMaxNameSuffix) + " is taken";
    return false;
}

bool CsvFile::write(const std::string& text, std::string& error) {
    if (fd_ < 0) {
        error = "the file is not open";
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? systemReason(errno) : "nothing was written";
            if (done > 0 && (::ftruncate(fd_, size_) != 0 || ::lseek(fd_, size_, SEEK_SET) < 0))
                error += "; the part written could not be removed (" + systemReason(errno) + ")";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    size_ += static_cast<off_t>(text.size());
    return true;
}

bool CsvFile::close(std::string& error) {
    if (fd_ < 0) return true;
    // On Linux the descriptor is gone even when close reports an error: never retry.
    const int rc = ::close(fd_);
    const int closeErrno = errno;
    fd_ = -1;
    if (rc == 0) return true;
    error = systemReason(closeErrno);
    return false;
}

void CsvFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

// [SECTION] The format

int64_t csvIntervalMicros(double value, int32_t unit) {
    if (!std::isfinite(value) || value <= 0.0) return 0; // also a value that is not a finite number
    const double factor = (unit >= 0 && unit < 5) ? kUnitMicros[unit] : kSecondMicros;
    const double micros = value * factor;
    if (micros < 1.0) return 1;
    // 2^63 itself does not fit either; converting it would be undefined.
    if (micros >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(micros);
}

std::string csvValueText(double value) {
    const std::string fixed = cFormat("%.8f", value);
    if (!std::isfinite(value)) return fixed;
    const double back = cStrtod(fixed.c_str(), nullptr);
    if (std::fabs(back - value) <= std::fabs(value) * kFixedRelativeTolerance) return fixed;
    for (int digits = 1; digits < 17; ++digits) {
        std::string general = cFormat("%.*g", digits, value);
        if (cStrtod(general.c_str(), nullptr) == value) return general;
    }
    return cFormat("%.17g", value);
}

std::string csvRow(uint64_t index, const MeasurementData& reading, bool overloaded) {
    const int mode = static_cast<int>(reading.mode);
    const char* name = (mode >= 0 && mode <= kLastNamedMode) ? meterModeName(reading.mode) : "UNKNOWN";
    const char* unit = (mode >= 0 && mode <= kLastUnitMode) ? meterModeUnit(reading.mode) : "";
    const bool ol = overloaded || std::fabs(reading.value) > kOverloadMagnitude;
    const std::string value = ol ? "OL" : csvValueText(reading.value);
    return cFormat("%llu,%lld,%s,%s,%s\n", static_cast<unsigned long long>(index),
                   static_cast<long long>(reading.timestampNs / 1000), name, value.c_str(), unit);
}

bool csvSkipsReading(int64_t intervalUs, bool hasLastRow, int64_t lastRowNs, int64_t readingNs) {
    if (intervalUs <= 0 || !hasLastRow) return false;
    int64_t elapsedNs = 0;
    // Time stamps come from the producers; a wild one must not overflow here.
    if (__builtin_sub_overflow(readingNs, lastRowNs, &elapsedNs)) return readingNs < lastRowNs;
    return elapsedNs / 1000 < intervalUs;
}

// [SECTION] The window's recording

int64_t UIRenderer::csvSampleIntervalMicros() const {
    return csvIntervalMicros(csvSampleIntervalValue, csvSampleIntervalUnit);
}

void UIRenderer::startRecording() {
    if (recording) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "00000000_000000";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);

    std::string path, reason;
    const std::string folder = csvSavePath.empty() ? "." : csvSavePath;
    const bool created = csvFile.create(folder, std::string("Mervane-") + stamp, path, reason);
    csvFilePath = path;
    if (!created) {
        std::fprintf(stderr, "Failed to open recording file: %s (%s)\n", printableLine(path).c_str(), reason.c_str());
        std::fflush(stderr);
        return;
    }
    if (!csvFile.write(kCsvHeader, reason)) {
        csvFile.discard();
        logErrorLine("Failed to write recording file: " + printableLine(path) + " (" + reason + ")");
        return;
    }
    recording = true;
    csvRowIndex = 0;
    csvHasLastRow = false;
    std::printf("Recording started: %s (interval_us=%lld)\n", printableLine(path).c_str(),
                static_cast<long long>(csvSampleIntervalMicros()));
    std::fflush(stdout);
}

void UIRenderer::stopRecording() {
    std::string reason;
    if (csvFile.is_open() && !csvFile.close(reason))
        logErrorLine("Closing recording file failed: " + printableLine(csvFilePath) + " (" + reason + ")");
    recording = false;
    csvHasLastRow = false;
}

void UIRenderer::writeRecordToCSV(const MeasurementData& reading, bool overloaded) {
    if (!csvFile.is_open()) return;
    if (csvSkipsReading(csvSampleIntervalMicros(), csvHasLastRow, csvLastRowTimestampNs, reading.timestampNs)) return;
    csvLastRowTimestampNs = reading.timestampNs;
    csvHasLastRow = true;
    std::string reason;
    if (!csvFile.write(csvRow(csvRowIndex, reading, overloaded), reason)) {
        logErrorLine("Recording stopped: writing " + printableLine(csvFilePath) + " failed (" + reason + ")");
        stopRecording();
        return;
    }
    ++csvRowIndex;
}
