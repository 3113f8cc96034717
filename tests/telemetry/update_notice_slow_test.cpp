// The update notice end to end: the real program under Xvfb, pointed at an
// HTTPS server on 127.0.0.1 that offers a newer version, clicked and typed at
// with xdotool, its screen read with xwd, and a stand-in xdg-open on PATH that
// records what it was asked to open.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/loopback_https.h"
#include "tests/support/x_screen.h"

namespace {

namespace fs = std::filesystem;
using loopback::CertificateAuthority;
using loopback::HttpsServer;
using loopback::Reply;
using loopback::Request;

constexpr int kStartTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr int kCheckTimeoutMs = testenv::kEventuallyMs;
constexpr int kNoticeTimeoutMs = testenv::kEventuallyMs;
constexpr int kStaysMs = 1000; // dozens of frames: long enough for a notice to come back
constexpr int kCheckBoxHalfPx = 10;
constexpr int kMinCheckMarkPixels = 5;

std::string manifestOffering(const std::string& installerUrlJson) {
    return R"({"linux": {"version": "9.9.9", "installer_url": ")" + installerUrlJson + R"("}})";
}

// Where the notice is on the screen, found from its colours: the popup's title
// bar (Dear ImGui's active title colour), then, down a column inside its left
// edge, the first button row and the check box (both blue on the dark popup).
struct Notice {
    bool shown = false;
    int left = 0, right = 0;
    int buttonsY = 0, checkBoxY = 0;
    int downloadX() const { return left + (right - left) / 4; }
    int dismissX() const { return left + (right - left) * 3 / 4; }
    int checkBoxX() const { return left + 34; }
};

bool near(const uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) < 14 && std::abs(p[1] - g) < 14 && std::abs(p[2] - b) < 14;
}
bool bluish(const uint8_t* p) {
    return p[2] > 60 && p[2] - p[0] > 40;
}

Notice findNotice(const e2e::Screen& screen) {
    constexpr int kMinTitleWidth = 250;
    Notice notice;
    int titleBottom = -1;
    for (int y = 0; y < screen.height && titleBottom < 0; ++y) {
        int run = 0;
        for (int x = 0; x < screen.width; ++x) {
            run = near(screen.at(x, y), 41, 74, 122) ? run + 1 : 0;
            if (run >= kMinTitleWidth && (x + 1 == screen.width || !near(screen.at(x + 1, y), 41, 74, 122))) {
                notice.left = x + 1 - run;
                notice.right = x;
                while (y < screen.height && near(screen.at(notice.left + 10, y), 41, 74, 122))
                    ++y;
                titleBottom = y;
                break;
            }
        }
    }
    if (titleBottom < 0) return notice;
    // The blue runs down the column: first the buttons, then the check box.
    std::vector<int> runs;
    int runStart = -1;
    for (int y = titleBottom; y < std::min(screen.height, titleBottom + 400) && runs.size() < 2; ++y) {
        // Two pixels inside the popup's content edge: left of any label text.
        const bool blue = bluish(screen.at(notice.left + 26, y));
        if (blue && runStart < 0) runStart = y;
        if (!blue && runStart >= 0) {
            if (y - runStart >= 8) runs.push_back((runStart + y) / 2);
            runStart = -1;
        }
    }
    if (runs.size() < 2) return notice;
    notice.buttonsY = runs[0];
    notice.checkBoxY = runs[1];
    notice.shown = true;
    return notice;
}

class UpdateNotice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        static int counter = 0;
        dir = fs::path(testenv::home()) / ("notice-" + std::to_string(counter++));
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "no-ports");
        ASSERT_TRUE(ca.ok());
        ASSERT_TRUE(ca.writeCertificate((dir / "ca.pem").string()));
        // The stand-in opener writes each argument on a line of its own.
        testenv::writeText(dir / "bin/xdg-open",
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                               (dir / "opened.txt").string() + "'\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    }

    void serve(const std::string& manifest) {
        server = std::make_unique<HttpsServer>(ca.issueForLoopback(), [manifest](const Request& request) {
            Reply reply;
            if (request.path == "/mervane/updates.json") reply.body = manifest;
            return reply;
        });
        ASSERT_TRUE(server->started());
    }

    // A run of the program with telemetry on, talking to the test's server only.
    std::unique_ptr<e2e::Program> start() {
        const char* path = std::getenv("PATH");
        auto program = std::make_unique<e2e::Program>(
            x.display(), std::vector<std::string>{}, (dir / "no-ports").string(), dir / "home", fs::path{},
            std::vector<std::string>{"MERVANE_NO_TELEMETRY=", "MERVANE_UPDATE_SERVER=" + server->baseUrl(),
                                     "MERVANE_UPDATE_CA_FILE=" + (dir / "ca.pem").string(),
                                     "PATH=" + (dir / "bin").string() + ":" +
                                         (path ? path : "/usr/bin:/bin")});
        EXPECT_TRUE(program->started());
        EXPECT_TRUE(program->waitForOutput("UI initialized, ready to connect", kStartTimeoutMs))
            << program->output();
        return program;
    }

    // The screen now; kept as name.png when a name is given, for a person to look at.
    e2e::Screen look(const std::string& name = "") {
        e2e::Screen screen = e2e::grabScreen(x.display(), dir / "screen.xwd");
        EXPECT_GT(screen.width, 0) << "xwd could not read the screen";
        if (!name.empty()) screen.savePng((dir / (name + ".png")).string());
        return screen;
    }

    // The notice once it is shown (or gone), or as it is when the time is up;
    // the last look is kept as name.png.
    Notice awaitNotice(const std::string& name, bool shown) {
        Notice notice;
        e2e::Screen screen;
        testenv::waitUntil([&] { return (notice = findNotice(screen = look())).shown == shown; },
                           kNoticeTimeoutMs, 100);
        if (notice.shown && shown) {
            // Where it rests: the window may still take its saved size in its first frames, and the
            // notice stays centred on it. Two looks a quarter second apart that agree.
            testenv::waitUntil(
                [&] {
                    sleepMs(kStaysMs / 4);
                    const Notice again = findNotice(screen = look());
                    const bool same = again.shown && again.left == notice.left &&
                                      again.right == notice.right && again.buttonsY == notice.buttonsY;
                    notice = again;
                    return same;
                },
                kNoticeTimeoutMs, 0);
        }
        screen.savePng((dir / (name + ".png")).string());
        return notice;
    }

    // The notice's check box shows its tick (the check mark colour inside the box).
    bool ticked(const Notice& notice) {
        const e2e::Screen screen = look();
        int marks = 0;
        for (int py = notice.checkBoxY - kCheckBoxHalfPx; py <= notice.checkBoxY + kCheckBoxHalfPx; ++py)
            for (int px = notice.checkBoxX() - kCheckBoxHalfPx; px <= notice.checkBoxX() + kCheckBoxHalfPx;
                 ++px)
                if (px >= 0 && py >= 0 && px < screen.width && py < screen.height &&
                    near(screen.at(px, py), 66, 150, 250))
                    ++marks;
        return marks >= kMinCheckMarkPixels;
    }

    e2e::XServer x;
    CertificateAuthority ca{"Mervane notice test authority"};
    std::unique_ptr<HttpsServer> server;
    fs::path dir;
};

TEST_F(UpdateNotice, AppearsOnceAndDismissClosesIt) {
    serve(manifestOffering("https://get.example/Mervane-9.9.9.tar.gz"));
    auto program = start();
    ASSERT_TRUE(server->waitForRequests(2, kCheckTimeoutMs)) << program->output();
    // Instance 0: the heartbeat, then the manifest, and nothing more.
    const std::vector<Request> requests = server->requests();
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /mervane/heartbeat");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /mervane/updates.json");

    const Notice notice = awaitNotice("shown", true);
    ASSERT_TRUE(notice.shown) << "no update notice on the screen: see shown.png";
    ASSERT_TRUE(e2e::clickAt(x.display(), notice.dismissX(), notice.buttonsY));
    EXPECT_FALSE(awaitNotice("dismissed", false).shown);
    sleepMs(kStaysMs);
    EXPECT_FALSE(findNotice(look("later")).shown) << "the notice came back in the same run";

    EXPECT_EQ(program->terminate(), 0);
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "opened.txt"));
    EXPECT_EQ(testenv::readText(dir / "home/.ravlet.conf").find("update_notifications_disabled=1"),
              std::string::npos);
}

TEST_F(UpdateNotice, TheTickedBoxAndEscapeStoreThePreference) {
    serve(manifestOffering("https://get.example/Mervane-9.9.9.tar.gz"));
    {
        auto program = start();
        ASSERT_TRUE(server->waitForRequests(2, kCheckTimeoutMs)) << program->output();
        const Notice notice = awaitNotice("shown", true);
        ASSERT_TRUE(notice.shown) << "no update notice on the screen: see shown.png";
        ASSERT_FALSE(ticked(notice));
        ASSERT_TRUE(e2e::clickAt(x.display(), notice.checkBoxX(), notice.checkBoxY));
        // The click is seen before the key: the box shows its tick.
        ASSERT_TRUE(testenv::waitUntil([&] { return ticked(notice); }, kNoticeTimeoutMs, 100));
        ASSERT_TRUE(e2e::pressKey(x.display(), "Escape"));
        EXPECT_FALSE(awaitNotice("escaped", false).shown);
        // Stored at once, before the window saves anything of its own.
        EXPECT_NE(testenv::readText(dir / "home/.ravlet.conf").find("update_notifications_disabled=1\n"),
                  std::string::npos);
        EXPECT_EQ(program->terminate(), 0);
    }
    // The window's own save at exit kept the line, and the next run checks but shows nothing.
    EXPECT_NE(testenv::readText(dir / "home/.ravlet.conf").find("update_notifications_disabled=1\n"),
              std::string::npos);
    auto again = start();
    ASSERT_TRUE(server->waitForRequests(4, kCheckTimeoutMs)) << again->output();
    sleepMs(kStaysMs);
    EXPECT_FALSE(findNotice(look("next-run")).shown);
    EXPECT_EQ(again->terminate(), 0);
}

TEST_F(UpdateNotice, DownloadOpensOnlyAPlainHttpsLink) {
    const struct {
        const char* linkInManifest; // as JSON text
        const char* opened;         // empty: the downloads page of the test server
    } rows[] = {
        // Blanks and quotes reach the opener as one unchanged argument.
        {R"(https://get.example/Mervane 9.9.9 \"new\".tar.gz)",
         R"(https://get.example/Mervane 9.9.9 "new".tar.gz)"},
        {"file:///etc/passwd", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.linkInManifest);
        std::remove((dir / "opened.txt").c_str());
        serve(manifestOffering(row.linkInManifest));
        auto program = start();
        ASSERT_TRUE(server->waitForRequests(2, kCheckTimeoutMs)) << program->output();
        const Notice notice = awaitNotice("shown", true);
        ASSERT_TRUE(notice.shown) << "no update notice on the screen: see shown.png";
        ASSERT_TRUE(e2e::clickAt(x.display(), notice.downloadX(), notice.buttonsY));
        const std::string expected =
            std::string(*row.opened ? row.opened : (server->baseUrl() + "/downloads").c_str());
        EXPECT_TRUE(testenv::waitUntil([&] { return !testenv::readText(dir / "opened.txt").empty(); },
                                       kNoticeTimeoutMs, 20));
        EXPECT_EQ(testenv::readText(dir / "opened.txt"), expected + "\n");
        EXPECT_FALSE(awaitNotice("downloaded", false).shown);
        EXPECT_EQ(program->terminate(), 0);
    }
}

TEST_F(UpdateNotice, QuittingWhileTheCheckStillReadsEndsInOrder) {
    server = std::make_unique<HttpsServer>(ca.issueForLoopback(), [](const Request& request) {
        Reply reply;
        // The manifest comes a byte at a time: the telemetry thread is inside a TLS read at exit.
        if (request.path == "/mervane/updates.json") reply.mode = Reply::Mode::Trickle;
        return reply;
    });
    ASSERT_TRUE(server->started());
    auto program = start();
    ASSERT_TRUE(server->waitForRequests(2, kCheckTimeoutMs)) << program->output();
    sleepMs(300);
    EXPECT_EQ(program->terminate(), 0) << program->output();
    EXPECT_NE(program->output().rfind("Done\n"), std::string::npos) << program->output();
}

} // namespace
