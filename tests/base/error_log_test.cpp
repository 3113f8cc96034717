// The one error log of all windows: emptied at start only when asked (no other
// window writes to it), appended to otherwise, and never waited on.
#include <gtest/gtest.h>

#include "base/error_log.h"
#include "tests/support/refused_file.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

TEST(ErrorLog, EmptiedOnlyWhenAskedAndOnlyARegularFile) {
    testenv::ScopedHome home;
    const std::string path = home.file(".ravlet-error.log");
    testenv::writeText(path, "The saved window set lists 40 further windows; starting the first 32\n");
    // A window started beside another one adds its lines.
    ASSERT_TRUE(openErrorLog(path, false));
    writeErrorLog("second window");
    closeErrorLog();
    EXPECT_EQ(testenv::readText(path),
              "The saved window set lists 40 further windows; starting the first 32\nsecond window\n");
    // The first window of a run starts a fresh log.
    ASSERT_TRUE(openErrorLog(path, true));
    writeErrorLog("fresh");
    closeErrorLog();
    EXPECT_EQ(testenv::readText(path), "fresh\n");

    const std::string fifoPath = home.file("fifo.log");
    {
        testenv::StuckFifo fifo(fifoPath);
        EXPECT_FALSE(openErrorLog(fifoPath, true));
        writeErrorLog("nowhere");
        closeErrorLog();
        EXPECT_FALSE(fifo.someoneWasStuck());
    }
    EXPECT_FALSE(openErrorLog("", true));
}

} // namespace
