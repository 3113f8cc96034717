// The opt-out and the update-notice preference in the base settings file: how
// each key is read, and that storing the preference changes its own line only,
// through the atomic writer, and never wipes a file it could not read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"
#include "telemetry/telemetry.h"
#include "telemetry/update_prefs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;

// MERVANE_NO_TELEMETRY set to a value (nullptr: unset) for the scope.
struct ScopedNoTelemetry : testenv::ScopedEnv {
    explicit ScopedNoTelemetry(const char* value) : ScopedEnv("MERVANE_NO_TELEMETRY", value) {}
};

TEST(UpdatePrefs, TheEnvironmentOptsOutOnlyWithExactlyOne) {
    testenv::ScopedHome home;
    const struct {
        const char* value;
        bool optOut;
    } rows[] = {{"1", true}, {"true", false}, {"yes", false}, {"0", false}, {"1 ", false}, {nullptr, false}};
    for (const auto& row : rows) {
        ScopedNoTelemetry env(row.value);
        EXPECT_EQ(telemetry_opt_out(), row.optOut) << (row.value ? row.value : "(unset)");
    }
}

TEST(UpdatePrefs, TheFileOptsOutOnAnyMatchingLine) {
    const struct {
        const char* text;
        bool optOut;
    } rows[] = {
        {"telemetry_disabled=1\r\n", true},
        {"telemetry_disabled=yes\n", true},
        {"telemetry_disabled=true", true},
        {"telemetry_disabled = 1\n", true},
        {" telemetry_disabled\t=1 \r", true},
        {"telemetry_disabled=TRUE\n", false},
        {"telemetry_disabled=0\nshow_graph=1\ntelemetry_disabled=yes\n", true},
        {"telemetry_disabled= 1\n", true},
        {"telemetry_disabled=1x\n", false},
        {"# telemetry_disabled=1\n", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(telemetry_disabled_in(row.text), row.optOut) << row.text;

    // Read afresh at every call, from the base file of HOME.
    ScopedNoTelemetry env(nullptr);
    testenv::ScopedHome home;
    EXPECT_FALSE(telemetry_opt_out());
    testenv::writeText(home.file(".ravlet.conf"), "telemetry_disabled=1\n");
    EXPECT_TRUE(telemetry_opt_out());
    testenv::writeText(home.file(".ravlet.conf"), "telemetry_disabled=0\n");
    EXPECT_FALSE(telemetry_opt_out());
}

TEST(UpdatePrefs, TheFirstNoticeLineDecides) {
    const struct {
        const char* text;
        bool disabled;
    } rows[] = {
        {"update_notifications_disabled=1\n", true},
        {"update_notifications_disabled =1\n", true},
        {"update_notifications_disabled=true\t\r\n", true},
        {" update_notifications_disabled = 1\n", true},
        {"update_notifications_disabled=0\nupdate_notifications_disabled=1\n", false},
        {"update_notifications_disabled=Yes\n", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(update_notifications_disabled_in(row.text), row.disabled) << row.text;
}

TEST(UpdatePrefs, StoringTheChoiceChangesOnlyItsOwnLines) {
    const struct {
        const char* before;
        bool enabled;
        const char* after;
    } rows[] = {
        {"a=1\nb=2", false, "a=1\nb=2\nupdate_notifications_disabled=1\n"},
        {"", false, "update_notifications_disabled=1\n"},
        {"update_notifications_disabled =1\nx\n", true, "update_notifications_disabled=0\nx\n"},
        {"update_notifications_disabled=0\nk=v\nupdate_notifications_disabled=0\n", false,
         "update_notifications_disabled=1\nk=v\nupdate_notifications_disabled=1\n"},
        {"no equals sign\n update_notifications_disabled=1\n", true, "no equals sign\nupdate_notifications_disabled=0\n"},
        // Any line end and a byte order mark read alike; written back with LF and no mark.
        {"\xEF\xBB\xBFupdate_notifications_disabled=1\r# note\r\nk=v", true,
         "update_notifications_disabled=0\n# note\nk=v\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(with_update_notifications_line(row.before, row.enabled), row.after) << row.before;
}

TEST(UpdatePrefs, TheChoiceIsWrittenToTheBaseFileAndCreatesIt) {
    testenv::ScopedHome home;
    const std::string base = home.file(".ravlet.conf");
    quennor_set_update_notifications_enabled(false);
    EXPECT_EQ(testenv::readText(base), "update_notifications_disabled=1\n");
    EXPECT_FALSE(quennor_update_notifications_enabled());

    testenv::writeText(base, "measurement_color=1,0,0\nupdate_notifications_disabled=1\nfuture=on");
    quennor_set_update_notifications_enabled(true);
    EXPECT_EQ(testenv::readText(base), "measurement_color=1,0,0\nupdate_notifications_disabled=0\nfuture=on\n");
    EXPECT_TRUE(quennor_update_notifications_enabled());
    // Once read or set, the answer holds for the run whatever the file says later.
    testenv::writeText(base, "update_notifications_disabled=1\n");
    EXPECT_TRUE(quennor_update_notifications_enabled());
}

TEST(UpdatePrefs, AFileThatCannotBeReadIsNeverRewritten) {
    testenv::ScopedHome home;
    const std::string base = home.file(".ravlet.conf");
    const std::string settings = "measurement_color=1,0,0\nbind_device_id=OWON,XDM1041,1\n";
    struct HookGuard {
        ~HookGuard() { setFileReadHookForTesting({}); }
    } guard;
    const struct {
        FileReadStep step;
        int error;
    } rows[] = {{FileReadStep::Open, EACCES}, {FileReadStep::Open, EMFILE}, {FileReadStep::Read, EIO}};
    for (const auto& row : rows) {
        testenv::writeText(base, settings);
        setFileReadHookForTesting([&](FileReadStep step) { return step == row.step ? row.error : 0; });
        quennor_set_update_notifications_enabled(false);
        setFileReadHookForTesting({});
        EXPECT_EQ(testenv::readText(base), settings) << static_cast<int>(row.step) << " " << row.error;
        // The choice still holds for this run.
        EXPECT_FALSE(quennor_update_notifications_enabled());
    }
}

// A window is editing the base file (it holds the file's lock): storing the
// choice does not replace the file under it. The choice holds for this run and
// is kept to be written once the lock is free, without being made again.
TEST(UpdatePrefs, TheChoiceIsNotWrittenWhileAWindowEditsTheFile) {
    testenv::ScopedHome home;
    const std::string base = home.file(".ravlet.conf");
    testenv::writeText(base, "measurement_color=1,0,0\n");
    {
        const FileEditLock window(base);
        ASSERT_TRUE(window.held());
        quennor_set_update_notifications_enabled(false);
        EXPECT_EQ(testenv::readText(base), "measurement_color=1,0,0\n");
        EXPECT_FALSE(quennor_update_notifications_enabled());
        std::string error;
        EXPECT_FALSE(quennor_write_pending_update_choice(&error));
        EXPECT_EQ(error, "lock " + base + ".lock: still held by another process after " +
                             std::to_string(kFileEditLockWaitMs) + " ms");
    }
    EXPECT_TRUE(quennor_update_choice_pending());
    EXPECT_TRUE(quennor_write_pending_update_choice());
    EXPECT_FALSE(quennor_update_choice_pending());
    EXPECT_EQ(testenv::readText(base), "measurement_color=1,0,0\nupdate_notifications_disabled=1\n");
    quennor_set_update_notifications_enabled(false);
    EXPECT_EQ(testenv::readText(base), "measurement_color=1,0,0\nupdate_notifications_disabled=1\n");
}

TEST(UpdatePrefs, WithoutHomeNothingIsReadOrWritten) {
    testenv::ScopedHome home(testenv::ScopedHome::Mode::Unset);
    ScopedNoTelemetry env(nullptr);
    EXPECT_EQ(home_config_path(), "");
    EXPECT_FALSE(telemetry_opt_out());
    quennor_set_update_notifications_enabled(false);
    EXPECT_FALSE(quennor_update_notifications_enabled());
    quennor_set_update_notifications_enabled(true);
    EXPECT_TRUE(quennor_update_notifications_enabled());
}

} // namespace
