// The profile switch against a link thread that announces one new instrument
// after another: every new profile is saved with the preset of its own
// instrument's type and names its own instrument, never the instrument before
// or after it.
#include <thread>

#include "platform/atomic_file.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"

namespace {

using testenv::valueIn;

TEST(ProfileSwitch, NewInstrumentsProfileHoldsItsOwnTypesPreset) {
    wt::WindowHarness h;
    constexpr int kInstruments = 60;
    const auto identity = [](int i) { return "Maker,M" + std::to_string(i) + ",S" + std::to_string(i) + ",1"; };
    // Even instruments are power supplies, odd ones multimeters: their presets differ.
    const auto typeOf = [](int i) { return i % 2 == 0 ? DeviceType::Psu : DeviceType::Multimeter; };

    std::vector<std::string> profiles;
    for (int i = 0; i < kInstruments; ++i) profiles.push_back(h.ui->deviceConfigPath(identity(i)));

    std::atomic<bool> done{false};
    std::thread link([&] {
        for (int i = 0; i < kInstruments; ++i) {
            h.state.setDeviceIdAndType(identity(i), typeOf(i));
            // Every third one stays until the window made its profile; the others
            // are replaced while the window may be in the middle of switching.
            if (i % 3 == 0)
                wt::waitFor([&] { return std::filesystem::exists(profiles[i]); });
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * (i % 4)));
        }
        done.store(true);
    });
    while (!done.load()) h.ui->update();
    link.join();
    h.ui->update();

    int checked = 0;
    for (int i = 0; i < kInstruments; ++i) {
        const std::string& profile = profiles[i];
        if (!std::filesystem::exists(profile)) continue; // announced and replaced between two frames
        SCOPED_TRACE(profile);
        ++checked;
        const bool psu = typeOf(i) == DeviceType::Psu;
        EXPECT_EQ(valueIn(profile, "mode_font_scale"), psu ? "5" : "3.4");
        EXPECT_EQ(valueIn(profile, "psu_font_scale"), psu ? "5.1" : "3.8");
        EXPECT_EQ(valueIn(profile, "bind_device_id"), identity(i));
        EXPECT_EQ(valueIn(profile, "last_device_model"), "M" + std::to_string(i));
    }
    EXPECT_GE(checked, kInstruments / 3);
}

} // namespace
