// CSV recording fed by a link thread: readings produced on another thread as
// fast as the queue takes them, drained frame by frame on this one, all end up
// in the file in order.
#include <fstream>

#include "tests/window/window_harness.h"

namespace {

TEST(CsvRecording, ReadingsFromALinkThreadAllReachTheFile) {
    wt::WindowHarness h;
    h.ui->csvSavePath = testenv::home();
    h.ui->startRecording();
    ASSERT_TRUE(h.ui->recording);

    constexpr int kReadings = 60'000;
    constexpr int64_t kStepNs = 1'000'000; // 1,000 readings a second of producer time
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kReadings; ++i) {
            const MeasurementData reading{static_cast<double>(i), (i + 1) * kStepNs, MeterMode::VoltsDc, true};
            // A real link drops a reading when the queue is full; this one waits
            // so that the count below stays exact.
            while (!h.queue.enqueue(reading)) std::this_thread::yield();
            produced.store(i + 1);
        }
    });
    const int64_t deadline =
        steadyNowNs() + int64_t{testenv::scaledMs(3 * testenv::kEventuallyMs)} * 1'000'000;
    while (h.ui->csvRowIndex < static_cast<uint64_t>(kReadings) && steadyNowNs() < deadline) {
        h.ui->update();
        sleepMs(1);
    }
    producer.join();
    h.ui->stopRecording();
    ASSERT_EQ(h.ui->csvRowIndex, static_cast<uint64_t>(kReadings));

    std::ifstream in(h.ui->csvFilePath);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    int index = 0;
    while (std::getline(in, line)) {
        const std::string expected = std::to_string(index) + "," + std::to_string((index + 1) * 1000) + ",Volts DC,";
        if (line.compare(0, expected.size(), expected) != 0) {
            ADD_FAILURE() << "row " << index << ": " << line;
            break;
        }
        ++index;
    }
    EXPECT_EQ(index, kReadings);
}

} // namespace
