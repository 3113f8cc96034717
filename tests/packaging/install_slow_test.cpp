// Installing into a prefix: `cmake --install` places the programs, the
// resources, the udev rules, the menu entry with its icon and the AppStream
// metadata where a Linux desktop looks for them; the desktop's own checkers
// accept the entry and the metadata, and the installed program, started from
// an unrelated folder, finds its resources below the prefix.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app/window_icon.h"
#include "tests/support/text_files.h"
#include "tests/support/x_windows.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppId = "com.quennor.Mervane";
constexpr int kStartTimeoutMs = 2 * testenv::kEventuallyMs;

// Runs a tool to its end: its exit status (-1 when it did not exit normally) and what it printed.
int run(const std::vector<std::string>& argv, const fs::path& scratch, std::string& output) {
    const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = e2e::spawn(argv, {}, out);
    ::close(out);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    output = testenv::readText(scratch);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        buildDir = fs::path(executablePath()).parent_path().parent_path();
        prefix = fs::path(testenv::home()) / "prefix with blanks";
        std::string output;
        ASSERT_EQ(
            run({"cmake", "--install", buildDir.string(), "--prefix", prefix.string()}, scratch(), output), 0)
            << output;
    }
    fs::path scratch() const { return fs::path(testenv::home()) / "install-output.txt"; }

    fs::path buildDir, prefix;
};

TEST_F(Install, PlacesEverythingWhereTheDesktopLooks) {
    const std::string id = kAppId;
    for (const std::string& file : std::vector<std::string>{
             "bin/mervane", "bin/mervane-sim", "libexec/mervane/mervane-ble-helper",
             "share/mervane/cont-on.png", "share/mervane/cont-off.png", "share/mervane/mervane-16.png",
             "share/mervane/mervane-128.png", "share/applications/" + id + ".desktop",
             "share/metainfo/" + id + ".metainfo.xml", "share/icons/hicolor/scalable/apps/" + id + ".svg",
             "lib/udev/rules.d/60-mervane-serial.rules"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    for (const char* program : {"bin/mervane", "bin/mervane-sim", "libexec/mervane/mervane-ble-helper"})
        EXPECT_EQ(::access((prefix / program).c_str(), X_OK), 0) << program;
    // Every rules file of the source tree is installed.
    for (const auto& entry : fs::directory_iterator(testenv::sourceDir() + "/packaging/linux")) {
        if (entry.path().extension() != ".rules") continue;
        EXPECT_TRUE(fs::exists(prefix / "lib/udev/rules.d" / entry.path().filename())) << entry.path();
    }
    // ModemManager is kept away from the adapters; nothing else is changed for them.
    const std::string serial = testenv::readText(prefix / "lib/udev/rules.d/60-mervane-serial.rules");
    for (const char* vendor : {"0403", "10c4", "1a86", "067b"})
        EXPECT_NE(serial.find(std::string("ATTRS{idVendor}==\"") + vendor), std::string::npos) << vendor;

    // The menu entry starts the installed program by its full path, quoted for the blank.
    const std::string entry =
        testenv::readText(prefix / "share/applications" / (std::string(kAppId) + ".desktop"));
    EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin/mervane").string() + "\"\n"), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nIcon=" + std::string(kAppId) + "\n"), std::string::npos) << entry;
    // The desktop ties the program's windows to the entry by their class.
    EXPECT_NE(entry.find("\nStartupWMClass=" + std::string(kWindowClassName) + "\n"), std::string::npos)
        << entry;
}

TEST_F(Install, TheDesktopsCheckersAcceptTheEntryAndTheMetadata) {
    std::string output;
    EXPECT_EQ(run({"desktop-file-validate",
                   (prefix / "share/applications" / (std::string(kAppId) + ".desktop")).string()},
                  scratch(), output),
              0)
        << output;
    EXPECT_TRUE(output.empty()) << output; // not even a hint
    EXPECT_EQ(run({"appstreamcli", "validate", "--no-net",
                   (prefix / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml")).string()},
                  scratch(), output),
              0)
        << output;
}

TEST_F(Install, TheInstalledProgramFindsItsResourcesBelowThePrefix) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // Started from an empty folder, so no icon near the working directory can stand in.
    const fs::path elsewhere = fs::path(testenv::home()) / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path output = elsewhere / "output.txt";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const pid_t pid =
        e2e::spawn({"env", "-C", elsewhere.string(), (prefix / "bin/mervane").string()},
                   {"HOME=" + elsewhere.string(), "DISPLAY=" + x.display(), "MERVANE_NO_TELEMETRY=1",
                    std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"},
                   out);
    ::close(out);
    ASSERT_GT(pid, 0);
    const bool started = testenv::waitUntil(
        [&] { return testenv::readText(output).find("UI initialized") != std::string::npos; },
        kStartTimeoutMs, 50);
    // Its window has the class of the menu entry and the installed icon, at every size.
    const e2e::XWindow window = e2e::findWindow(x.display(), "Mervane", scratch());
    const std::string properties =
        window.id.empty() ? std::string()
                          : e2e::runForOutput({"xprop", "-id", window.id, "WM_CLASS", "_NET_WM_ICON"},
                                              {"DISPLAY=" + x.display()}, scratch());
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = testenv::readText(output);
    EXPECT_TRUE(started) << text;
    EXPECT_NE(text.find("Loaded cont-on icon: "), std::string::npos) << text;
    EXPECT_NE(text.find("Loaded cont-off icon: "), std::string::npos) << text;
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"mervane\", \"Mervane\""), std::string::npos)
        << properties;
    for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"})
        EXPECT_NE(properties.find(std::string("Icon (") + size + ")"), std::string::npos) << size;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

} // namespace

namespace {

// Installs from one build tree into several prefixes at once, as packaging
// scripts and these tests do: each menu entry names the program of its own prefix.
TEST(InstallTogether, EachPrefixGetsAMenuEntryOfItsOwn) {
    const fs::path buildDir = fs::path(executablePath()).parent_path().parent_path();
    constexpr int kPrefixes = 6;
    for (int round = 0; round < 3; ++round) {
        std::vector<fs::path> prefixes;
        std::vector<pid_t> pids;
        for (int i = 0; i < kPrefixes; ++i) {
            prefixes.push_back(fs::path(testenv::home()) /
                               ("together " + std::to_string(round) + "-" + std::to_string(i)));
            const fs::path log = prefixes.back().string() + ".txt";
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            pids.push_back(e2e::spawn(
                {"cmake", "--install", buildDir.string(), "--prefix", prefixes.back().string()}, {}, out));
            ::close(out);
        }
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << testenv::readText(prefixes[i].string() + ".txt");
        }
        for (const fs::path& prefix : prefixes) {
            const std::string entry =
                testenv::readText(prefix / "share/applications" / (std::string(kAppId) + ".desktop"));
            EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin/mervane").string() + "\"\n"), std::string::npos)
                << prefix << "\n"
                << entry;
        }
    }
}

} // namespace
