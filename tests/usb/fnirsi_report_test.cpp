// The FNIRSI report codec: the output reports with their CRC-8, model names
// from the USB ids, and the data report's four samples.
#include <gtest/gtest.h>

#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "tests/support/hex_fixture.h"

namespace {

TEST(FnirsiReport, OutputReportsCarryTheCommandAndTheCrcOfBytesOneToSixtyTwo) {
    const struct {
        FnirsiCommand command;
        uint8_t crc;
    } cases[] = {
        {FnirsiCommand::Start1, 0x8E}, {FnirsiCommand::Start2, 0x96}, {FnirsiCommand::KeepAlive, 0x9E}};
    for (const auto& c : cases) {
        const auto report = fnirsiOutputReport(c.command);
        EXPECT_EQ(report[0], 0xAA);
        EXPECT_EQ(report[1], static_cast<uint8_t>(c.command));
        for (size_t i = 2; i < 63; ++i)
            ASSERT_EQ(report[i], 0) << i;
        EXPECT_EQ(report[63], c.crc) << std::hex << static_cast<int>(c.command);
    }
}

TEST(FnirsiReport, ModelNameFollowsTheIds) {
    const struct {
        uint16_t vendor, product;
        const char* model;
    } cases[] = {{0x2E3C, 0x5558, "FNB58"}, {0x2E3C, 0x5555, "FNB58"},  {0x2E3C, 0x0049, "FNB48S"},
                 {0x5548, 0x1000, "FNB58"}, {0x2E3C, 0x1234, "FNIRSI"}, {0x5548, 0x0049, "FNB48S"},
                 {0x1234, 0x0000, "FNIRSI"}};
    for (const auto& c : cases)
        EXPECT_STREQ(fnirsiModelName(c.vendor, c.product), c.model) << c.product;
}

TEST(FnirsiReport, DataReportGivesFourVoltagesAndTheLastSamplesOtherFields) {
    const std::vector<uint8_t> report = testdata::hexFixture("fnirsi/fnb58_data_report.hex");
    ASSERT_EQ(report.size(), 64u);
    FnirsiSamples s;
    ASSERT_TRUE(fnirsiDecodeReport(report.data(), report.size(), s));
    const double volts[] = {5.01, 5.02, 5.03, 5.04321};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(s.volts[k], volts[k], 1e-9) << k;
    EXPECT_NEAR(s.amps, 1.23456, 1e-9);
    EXPECT_NEAR(s.dataPlusVolts, 0.6, 1e-9);
    EXPECT_NEAR(s.dataMinusVolts, 0.59, 1e-9);
    EXPECT_NEAR(s.celsius, 25.3, 1e-9);
    EXPECT_EQ(report[63], fnirsiCrc8(report.data() + 1, 62)); // the meter's own CRC, same rule
}

TEST(FnirsiReport, ShortDataReportsReadMissingFieldsAsZeroAndOtherReportsAreIgnored) {
    const std::vector<uint8_t> full = testdata::hexFixture("fnirsi/fnb58_data_report.hex");
    FnirsiSamples s;
    ASSERT_TRUE(fnirsiDecodeReport(full.data(), 17, s)); // the first sample only
    EXPECT_NEAR(s.volts[0], 5.01, 1e-9);
    EXPECT_EQ(s.volts[1], 0.0);
    EXPECT_EQ(s.volts[3], 0.0);
    EXPECT_EQ(s.amps, 0.0);

    std::vector<uint8_t> reply = full;
    reply[1] = 0x03; // a reply to a command
    EXPECT_FALSE(fnirsiDecodeReport(reply.data(), reply.size(), s));
    const uint8_t one[] = {0xAA};
    EXPECT_FALSE(fnirsiDecodeReport(one, sizeof one, s));
}

} // namespace

// When the link sends the start commands again: 2 s after the last data
// report, then every 2 s while the meter stays silent; the first restart of a
// silence is told apart, and the data that ends it says so once.
TEST(FnirsiSilence, StartsTheMeterAgainAfterTwoSilentSecondsAndEveryTwoSecondsAfter) {
    using R = FnirsiSilenceWatch::Restart;
    FnirsiSilenceWatch watch(1000); // the start commands went out at 1000 ms
    const struct {
        int64_t ms;
        bool data;  // a data report came (else: asked whether to restart)
        R restart;  // asked: the answer
        bool ended; // data: it ended a silence
        bool silentAfter;
    } steps[] = {
        {2999, false, R::No, false, false},            // silent since the start, not yet 2 s
        {3000, false, R::FirstOfSilence, false, true}, // 2 s without a report
        {3001, false, R::No, false, true},             // just sent
        {4999, false, R::No, false, true},
        {5000, false, R::Again, false, true}, // still silent: again, 2 s after the last
        {7000, false, R::Again, false, true},
        {7100, true, R::No, true, false},  // data: the silence ends
        {7200, true, R::No, false, false}, // more data: nothing to say
        {9199, false, R::No, false, false}, // 2 s counted from the last report
        {9200, false, R::FirstOfSilence, false, true}, // a new silence is told again
        {9300, true, R::No, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ms);
        if (step.data)
            EXPECT_EQ(watch.dataCame(step.ms), step.ended);
        else
            EXPECT_EQ(watch.restartDue(step.ms), step.restart);
        EXPECT_EQ(watch.silent(), step.silentAfter);
    }
    // A hold of the link counts the delay from its end, and a silence found
    // before it goes on: no second "first" restart, and data ends it.
    FnirsiSilenceWatch held(0);
    EXPECT_EQ(held.restartDue(2000), R::FirstOfSilence);
    held.heldUntil(12000);
    EXPECT_EQ(held.restartDue(13999), R::No);
    EXPECT_EQ(held.restartDue(14000), R::Again);
    EXPECT_TRUE(held.dataCame(14100));
    // A meter that reports steadily is never started again.
    FnirsiSilenceWatch steady(0, 500);
    for (int64_t ms = 0; ms < 5000; ms += 40) {
        steady.dataCame(ms);
        EXPECT_EQ(steady.restartDue(ms + 20), R::No) << ms;
    }
}
