// CSV recording: the file format row by row, the sample interval, files that
// are never replaced, write errors, and a long fast stream through the reading
// intake that loses no row.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/window/window_harness.h"
#include "window/csv_recording.h"

namespace {

namespace fs = std::filesystem;
using wt::WindowHarness;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder for recordings under the test's HOME.
std::string recordingFolder() {
    static int counter = 0;
    const fs::path folder = fs::path(testenv::home()) / ("csv-" + std::to_string(counter++));
    fs::create_directories(folder);
    return folder.string();
}

// Starts a recording in a fresh folder; the window is ready to drain readings.
void startIn(WindowHarness& h, const std::string& folder) {
    h.ui->csvSavePath = folder;
    h.ui->startRecording();
    ASSERT_TRUE(h.ui->recording);
}

void feed(WindowHarness& h, std::initializer_list<MeasurementData> readings) {
    for (const MeasurementData& r : readings) ASSERT_TRUE(h.queue.enqueue(r));
    h.ui->update();
}

TEST(CsvFormat, ValueKeepsItsSignificantDigits) {
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {12.0, "12.00000000"},
        {-0.0001234, "-0.00012340"},
        {0.0, "0.00000000"},
        {1234.5678, "1234.56780000"},
        {0.1 + 0.2, "0.30000000"}, // binary noise is no significant digit
        {2.2e-9, "2.2e-09"},       // 2.2 nF
        {-1e-12, "-1e-12"},
        {9.0123e-5, "9.0123e-05"},  // 90.123 uA
        {0.123456789, "0.123456789"},
        {1e20, "100000000000000000000.00000000"},
    };
    for (const auto& row : rows) EXPECT_EQ(csvValueText(row.value), row.text) << row.value;
}

TEST(CsvFormat, IntervalInMicroseconds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int32_t unit;
        int64_t micros;
    } rows[] = {
        {0.0, 2, 0},           {-1.0, 2, 0},         {0.5, 2, 500000},       {2.0, 3, 120000000},
        {1.0, 1, 1000},        {3.0, 4, 10800000000}, {1.5, 9, 1500000},      {1.5, -1, 1500000},
        {0.5, 0, 1},           {1e-300, 2, 1},       {1e30, 4, kMax},        {9223372036854775808.0, 0, kMax},
        {std::nan(""), 2, 0},  {inf, 2, 0},          {-inf, 2, 0},           {9.2e18, 0, 9200000000000000000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(csvIntervalMicros(row.value, row.unit), row.micros) << row.value << " unit " << row.unit;
}

TEST(CsvRecording, HeaderAndRowsAsWritten) {
    WindowHarness h;
    const std::string folder = recordingFolder();
    startIn(h, folder);
    const std::string name = fs::path(h.ui->csvFilePath).filename().string();
    EXPECT_EQ(fs::path(h.ui->csvFilePath).parent_path().string(), folder);
    ASSERT_EQ(name.size(), std::string("Mervane-20250131_142501.csv").size()) << name;
    EXPECT_EQ(name.compare(0, 8, "Mervane-"), 0);
    EXPECT_EQ(name[16], '_');
    EXPECT_EQ(name.substr(name.size() - 4), ".csv");

    feed(h, {
                {12.0, 1'000'000'123, MeterMode::VoltsDc, true},
                {-0.0001234, 1'000'999'999, MeterMode::AmpsDc, true},
                {5.0, 1'001'000'000, MeterMode::VoltsDc, false}, // not valid: not recorded
                {1500.0, 1'002'000'000, MeterMode::VoltsDc, true}, // beyond the volts limit
                {1e31, 1'003'000'000, MeterMode::Unknown, true},
                {2.2e-9, 1'004'000'000, MeterMode::Capacitance, true},
                {150.0, 1'005'000'000, MeterMode::Hfe, true},
                {4700.0, 1'006'000'000, MeterMode::Ohms, true},
                {98.6, 1'007'000'000, MeterMode::TemperatureF, true},
                {7.0, 1'008'000'000, static_cast<MeterMode>(99), true},
            });
    EXPECT_EQ(h.ui->csvRowIndex, 9u);
    h.ui->stopRecording();
    EXPECT_FALSE(h.ui->recording);
    EXPECT_EQ(h.ui->csvRowIndex, 9u); // kept for the panel until the next start

    const std::string expected = "Index,Timestamp,Mode,Value,Unit\n"
                                 "0,1000000,Volts DC,12.00000000,V\n"
                                 "1,1000999,Amps DC,-0.00012340,A\n"
                                 "2,1002000,Volts DC,OL,V\n"
                                 "3,1003000,UNKNOWN,OL,\n"
                                 "4,1004000,Cap,2.2e-09,F\n"
                                 "5,1005000,hFE,150.00000000,\n"
                                 "6,1006000,Ohms,4700.00000000,\xCE\xA9\n"
                                 "7,1007000,Temp \xC2\xB0"
                                 "F,98.60000000,\xC2\xB0"
                                 "F\n"
                                 "8,1008000,UNKNOWN,7.00000000,\n";
    EXPECT_EQ(readAll(h.ui->csvFilePath), expected);
    // Every reading went to the file; the graph took only those of the
    // function the meter is in (volts DC) that are not overloaded: not 1500 V.
    EXPECT_EQ(h.state.mode.load(), MeterMode::VoltsDc);
    EXPECT_EQ(h.ui->measurementValues, (std::deque<double>{12.0}));
}

TEST(CsvRecording, SampleIntervalThinsRows) {
    WindowHarness h;
    h.ui->csvSampleIntervalValue = 0.5;
    h.ui->csvSampleIntervalUnit = 2;
    startIn(h, recordingFolder());
    for (int i = 0; i <= 20; ++i) ASSERT_TRUE(h.queue.enqueue({static_cast<double>(i), 5 * kSecond + i * 100 * kMs,
                                                                  MeterMode::VoltsDc, true}));
    h.ui->update();
    h.ui->stopRecording();
    const std::vector<std::string> lines = readLines(h.ui->csvFilePath);
    ASSERT_EQ(lines.size(), 6u);
    const char* values[] = {"0.00000000", "5.00000000", "10.00000000", "15.00000000", "20.00000000"};
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(lines[row + 1], std::to_string(row) + "," + std::to_string(5'000'000 + row * 500'000) + ",Volts DC," +
                                      values[row] + ",V");
}

TEST(CsvRecording, HugeIntervalKeepsOnlyTheFirstRow) {
    WindowHarness h;
    h.ui->csvSampleIntervalValue = 1e30;
    h.ui->csvSampleIntervalUnit = 4;
    startIn(h, recordingFolder());
    feed(h, {{1.0, kSecond, MeterMode::VoltsDc, true},
             {2.0, 600 * kSecond, MeterMode::VoltsDc, true},
             {3.0, 86400 * kSecond, MeterMode::VoltsDc, true}});
    EXPECT_EQ(h.ui->csvRowIndex, 1u);
}

TEST(CsvFormat, ThinningSurvivesWildTimeStamps) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    EXPECT_FALSE(csvSkipsReading(0, true, 0, 1));          // no interval
    EXPECT_FALSE(csvSkipsReading(500, false, 0, 1));       // no row yet
    EXPECT_TRUE(csvSkipsReading(500, true, 0, 499'999));   // 499 us
    EXPECT_FALSE(csvSkipsReading(500, true, 0, 500'000));  // 500 us
    EXPECT_TRUE(csvSkipsReading(500, true, 1000, 0));      // earlier than the last row
    EXPECT_FALSE(csvSkipsReading(kMax, true, kMin, kMax)); // difference beyond 64 bits, forwards
    EXPECT_TRUE(csvSkipsReading(1, true, kMax, kMin));     // and backwards
}

TEST(CsvRecording, NeverReplacesAFile) {
    const std::string folder = recordingFolder();
    {
        std::ofstream(folder + "/taken.csv") << "keep me\n";
        fs::create_symlink(folder + "/elsewhere.csv", folder + "/taken-1.csv"); // dangling
        CsvFile file;
        std::string path, error;
        ASSERT_TRUE(file.create(folder, "taken", path, error)) << error;
        EXPECT_EQ(path, folder + "/taken-2.csv");
        EXPECT_FALSE(fs::exists(folder + "/elsewhere.csv"));
        EXPECT_EQ(readAll(folder + "/taken.csv"), "keep me\n");
    }
    {
        CsvFile file;
        std::string path, error;
        EXPECT_FALSE(file.create(folder + "/missing", "x", path, error));
        EXPECT_EQ(error, std::strerror(ENOENT));
        EXPECT_FALSE(file.is_open());
    }

    // Two recordings in the same second get two files.
    WindowHarness h;
    startIn(h, folder);
    const std::string first = h.ui->csvFilePath;
    feed(h, {{1.0, kSecond, MeterMode::VoltsDc, true}});
    h.ui->stopRecording();
    startIn(h, folder);
    EXPECT_EQ(h.ui->csvRowIndex, 0u);
    feed(h, {{2.0, 2 * kSecond, MeterMode::VoltsDc, true}});
    h.ui->stopRecording();
    ASSERT_NE(h.ui->csvFilePath, first);
    EXPECT_EQ(readLines(first).at(1), "0,1000000,Volts DC,1.00000000,V");
    EXPECT_EQ(readLines(h.ui->csvFilePath).at(1), "0,2000000,Volts DC,2.00000000,V");
}

TEST(CsvRecording, StartFailsInAFolderThatDoesNotExist) {
    WindowHarness h;
    h.ui->csvSavePath = recordingFolder() + "/missing";
    testing::internal::CaptureStderr();
    h.ui->startRecording();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.ui->recording);
    EXPECT_EQ(err.rfind("Failed to open recording file: " + h.ui->csvSavePath + "/Mervane-", 0), 0u) << err;
    feed(h, {{1.0, kSecond, MeterMode::VoltsDc, true}}); // nothing to write to, nothing breaks
    EXPECT_EQ(h.ui->csvRowIndex, 0u);
}

// A file size limit makes writes fail with EFBIG part way through a row.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(CsvRecording, WriteErrorIsReportedAndEndsTheRecording) {
    WindowHarness h;
    startIn(h, recordingFolder());
    constexpr size_t kLimit = 4096; // the captured standard error is a file too
    int handed = 0;
    testing::internal::CaptureStderr();
    {
        const FileSizeLimit limit(kLimit);
        // As the reading intake does: rows go to the file while recording.
        for (; h.ui->recording && handed < 1000; ++handed)
            h.ui->writeRecordToCSV({1.0 + handed, (handed + 1) * kSecond, MeterMode::VoltsDc, true}, false);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.ui->recording);
    EXPECT_LT(handed, 1000);
    EXPECT_EQ(err, "Recording stopped: writing " + h.ui->csvFilePath + " failed (" + std::strerror(EFBIG) + ")\n");
    // Only whole rows count, and the file holds only whole rows: the part of the
    // row that fitted is cut off again.
    const std::string text = readAll(h.ui->csvFilePath);
    EXPECT_LT(text.size(), kLimit);
    EXPECT_GT(text.size() + 64, kLimit); // no more than the row that did not fit is missing
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = readLines(h.ui->csvFilePath);
    const size_t wholeRows = lines.size() - 1;
    EXPECT_EQ(h.ui->csvRowIndex, wholeRows);
    EXPECT_EQ(static_cast<size_t>(handed), wholeRows + 1);
    const auto last = static_cast<int64_t>(wholeRows) - 1; // the last row written whole
    EXPECT_EQ(lines.back() + "\n",
              csvRow(wholeRows - 1, {1.0 + static_cast<double>(last), (last + 1) * kSecond, MeterMode::VoltsDc, true},
                     false));
    // Later readings are not written anywhere.
    h.ui->writeRecordToCSV({42.0, 2000 * kSecond, MeterMode::VoltsDc, true}, false);
    EXPECT_EQ(readAll(h.ui->csvFilePath), text);
}

TEST(CsvRecording, StartThatCannotWriteTheHeaderLeavesNoFile) {
    WindowHarness h;
    const std::string folder = recordingFolder();
    h.ui->csvSavePath = folder;
    {
        const FileSizeLimit limit(10);
        h.ui->startRecording();
    }
    EXPECT_FALSE(h.ui->recording);
    EXPECT_TRUE(fs::is_empty(folder));
    h.ui->startRecording(); // and the next start works
    EXPECT_TRUE(h.ui->recording);
    EXPECT_EQ(readLines(h.ui->csvFilePath), std::vector<std::string>{"Index,Timestamp,Mode,Value,Unit"});
}

// 1,000 readings a second for a minute, drained at 60 frames a second, with
// every reading recorded, and with a 1 ms interval that the readings just meet.
TEST(CsvRecording, MinuteOfThousandReadingsASecondLosesNoRow) {
    for (const double intervalMs : {0.0, 1.0}) {
        WindowHarness h;
        h.ui->csvSampleIntervalValue = intervalMs;
        h.ui->csvSampleIntervalUnit = 1;
        startIn(h, recordingFolder());
        constexpr int kReadings = 60'000;
        constexpr int64_t kStartNs = 3 * kSecond;
        int sent = 0;
        for (int frame = 1; frame <= 3600; ++frame) {
            const int due = static_cast<int>(static_cast<int64_t>(kReadings) * frame / 3600);
            for (; sent < due; ++sent)
                ASSERT_TRUE(h.queue.enqueue({0.001 * sent, kStartNs + sent * kMs, MeterMode::VoltsDc, true}));
            h.ui->update();
        }
        h.ui->stopRecording();
        EXPECT_EQ(h.ui->csvRowIndex, static_cast<uint64_t>(kReadings));
        const std::vector<std::string> lines = readLines(h.ui->csvFilePath);
        ASSERT_EQ(lines.size(), static_cast<size_t>(kReadings + 1));
        for (int i = 0; i < kReadings; i += 997)
            EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find(",Volts")),
                      std::to_string(i) + "," + std::to_string((kStartNs + i * kMs) / 1000));
        EXPECT_EQ(lines.back().substr(0, 6), "59999,");
    }
}

} // namespace
