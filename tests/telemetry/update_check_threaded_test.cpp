// The heartbeat and the update check against an HTTPS server on 127.0.0.1 with
// a certificate authority made for the test: what is sent, to whom, and what
// is never sent or believed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/fd_wait.h"
#include "telemetry/telemetry.h"
#include "telemetry/update_check.h"
#include "tests/support/loopback_https.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

using loopback::CertificateAuthority;
using loopback::HttpsServer;
using loopback::Reply;
using loopback::Request;

// Both entries are newer than 2.2.5 and the macOS one comes first, so a check that took the wrong
// entry would report 8.0.0 instead of 9.9.9.
constexpr const char* kNewerManifest =
    R"({"macos": {"version": "8.0.0", "installer_url": "https://mac.example/M.pkg"},)"
    R"( "linux": {"version": "9.9.9", "installer_url": "https://get.example/Mervane-9.9.9.tar.gz"}})";
// Not scaled here, because testenv::waitUntil applies the time scale itself.
constexpr int kWaitMs = testenv::kEventuallyMs;

Reply manifestReply(const std::string& body) {
    Reply reply;
    reply.body = body;
    return reply;
}

class UpdateCheck : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite and so before a test here starts a thread.
    static void SetUpTestSuite() { quennor_telemetry_global_init(); }

    // The ASSERTs end a test whose certificate could not be made or written, since its client
    // would have nothing to trust. The file goes into the HOME of the process, not the test's own,
    // and the counter keeps the names apart.
    void SetUp() override {
        ASSERT_TRUE(ca.ok());
        caFile = testenv::home() + "/update-ca-" + std::to_string(counter++) + ".pem";
        ASSERT_TRUE(ca.writeCertificate(caFile));
    }

    // A server for this test, answering the manifest path with handler.
    std::unique_ptr<HttpsServer> serve(HttpsServer::Handler handler, const CertificateAuthority* signer = nullptr) {
        // Without a signer the certificate comes from ca, the authority clientFor trusts. The
        // signer is used only during this call.
        auto server = std::make_unique<HttpsServer>((signer ? *signer : ca).issueForLoopback(), std::move(handler));
        EXPECT_TRUE(server->started());
        return server;
    }

    // The client trusts caFile whoever signed the server's certificate, which is what lets a test
    // set up a mismatch. The "/up" prefix shows that the base address may carry a path: the
    // requests arrive under /up/mervane/. The result is a copy that a test may alter.
    UpdateServer clientFor(const HttpsServer& server, long timeoutMs = kTransferTimeoutMs) const {
        return UpdateServer{server.baseUrl() + "/up", caFile, true, timeoutMs};
    }

    testenv::ScopedHome home;
    // The test process starts with telemetry off, so without this override the checks below would
    // send nothing.
    testenv::ScopedEnv telemetryOn{"MERVANE_NO_TELEMETRY", nullptr};
    CertificateAuthority ca{"Mervane test authority"};
    std::string caFile;
    static inline int counter = 0;
};

// run_update_check does its work on the calling thread, so both requests are recorded when it
// returns and their order can be checked without waiting.
TEST_F(UpdateCheck, InstanceZeroPostsTheHeartbeatThenGetsTheManifestOnce) {
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); });
    UpdateResult result;
    run_update_check(0, clientFor(*server), result);

    const std::vector<Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/up/mervane/heartbeat");
    EXPECT_EQ(requests[0].body, R"({"app_version":"2.2.5","os":"Linux"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The body above is 36 bytes: 21 for the version pair, 12 for the system pair, one comma and
    // two braces.
    EXPECT_EQ(requests[0].header("content-length"), "36");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/up/mervane/updates.json");
    for (const Request& r : requests)
        EXPECT_EQ(r.header("user-agent"), "Mervane/2.2.5");

    // The Linux entry is the one published, never the macOS one.
    EXPECT_TRUE(result.updatesReady.load());
    EXPECT_TRUE(result.updateIsNewer.load());
    EXPECT_EQ(result.serverVersion, "9.9.9");
    EXPECT_EQ(result.downloadUrl, "https://get.example/Mervane-9.9.9.tar.gz");
}

// An instance number other than 0 leaves out the heartbeat, so the manifest request is the first
// and only one. The entry has no installer_url and still counts as a result.
TEST_F(UpdateCheck, OtherInstancesOnlyGetTheManifest) {
    auto server = serve([](const Request&) {
        return manifestReply(R"({"linux": {"version": "2.2.5"}})");
    });
    UpdateResult result;
    run_update_check(3, clientFor(*server), result);
    const std::vector<Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/up/mervane/updates.json");
    // Our own version: a result, but not a newer one.
    EXPECT_TRUE(result.updatesReady.load());
    EXPECT_FALSE(result.updateIsNewer.load());
}

TEST_F(UpdateCheck, OptedOutMakesNoConnectionAtAll) {
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); });
    {
        // In the base settings file: the check itself looks before it sends anything.
        testenv::writeText(home.file(".ravlet.conf"), "telemetry_disabled=yes\n");
        UpdateResult result;
        run_update_check(0, clientFor(*server), result);
        EXPECT_FALSE(result.updatesReady.load());
        // The file must go before the second half, so that there only the environment can stop the
        // check.
        std::remove(home.file(".ravlet.conf").c_str());
    }
    {
        // In the environment: no thread is started for the process.
        testenv::ScopedEnv optOut("MERVANE_NO_TELEMETRY", "1");
        // Address and authority lead to the live server, so a thread started in spite of the
        // opt-out would be counted below.
        testenv::ScopedEnv address("MERVANE_UPDATE_SERVER", server->baseUrl().c_str());
        testenv::ScopedEnv trust("MERVANE_UPDATE_CA_FILE", caFile.c_str());
        quennor_start_background_telemetry(0);
        // Nothing signals that a thread was not started, so one gets half a second to connect
        // before the count is read.
        sleepMs(500);
        std::string version, url;
        EXPECT_FALSE(quennor_update_available(version, url));
    }
    // The count covers both halves, as they share the one server.
    EXPECT_EQ(server->connections(), 0);
}

// The opt-out as a hand edit or another system leaves it in the base settings
// file: blanks around the key or the value, any line end, a byte order mark.
// Each sends nothing, as the plain line does.
TEST_F(UpdateCheck, TheOptOutHowEverItIsWrittenMakesNoConnection) {
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); });
    // Each row varies one thing a parser could trip over. With bare carriage returns, for
    // instance, splitting at line feeds alone would give a single line that begins with
    // show_graph.
    const char* const spellings[] = {
        " telemetry_disabled = 1\n",
        "telemetry_disabled =1\n",
        "telemetry_disabled= yes \n",
        "\ttelemetry_disabled\t=\ttrue\t\n",
        "show_graph=1\rtelemetry_disabled=1\r",
        "show_graph=1\r\ntelemetry_disabled=1\r\n",
        "\xEF\xBB\xBFtelemetry_disabled=1\n",
    };
    for (const char* text : spellings) {
        SCOPED_TRACE(text);
        testenv::writeText(home.file(".ravlet.conf"), text);
        UpdateResult result;
        run_update_check(0, clientFor(*server), result);
        EXPECT_FALSE(result.updatesReady.load());
        // The count adds up over the rows, so it has to be 0 after each of them; the trace names
        // the row that broke it.
        EXPECT_EQ(server->connections(), 0);
    }
    // The same server is reached once the line says otherwise.
    testenv::writeText(home.file(".ravlet.conf"), " telemetry_disabled = 0\n");
    // The line just written keeps the blanks around key and value, so it is the value 0, not the
    // spelling, that lets the check run.
    UpdateResult result;
    run_update_check(0, clientFor(*server), result);
    EXPECT_TRUE(result.updatesReady.load());
    // Instance 0 makes one connection for the heartbeat and one for the manifest. The wait lets
    // the count reach 2, and the equality after it rules out a third.
    EXPECT_TRUE(server->waitForConnections(2, kWaitMs));
    EXPECT_EQ(server->connections(), 2);
}

// The window asks for the result every frame: opting out after the check has
// started hides the notice from then on, whichever way the user opts out.
TEST_F(UpdateCheck, OptingOutAfterTheCheckStartedHidesTheNotice) {
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); });
    testenv::ScopedEnv address("MERVANE_UPDATE_SERVER", server->baseUrl().c_str());
    testenv::ScopedEnv trust("MERVANE_UPDATE_CA_FILE", caFile.c_str());
    // The result of this check is kept in the process, not in an object of the test, which is why
    // quennor_update_available takes only the two strings to fill. Instance 3 sends no heartbeat.
    quennor_start_background_telemetry(3);
    std::string version, url;
    ASSERT_TRUE(testenv::waitUntil([&] { return quennor_update_available(version, url); }, kWaitMs, 20));
    EXPECT_EQ(version, "9.9.9");

    testenv::writeText(home.file(".ravlet.conf"), "telemetry_disabled=1\n");
    EXPECT_FALSE(quennor_update_available(version, url));
    // The notice returns at once when the opt-out is gone: the result was hidden, not dropped, and
    // the settings are looked at again on each call. Undoing one opt-out before trying the next
    // ties each change to a single cause.
    std::remove(home.file(".ravlet.conf").c_str());
    EXPECT_TRUE(quennor_update_available(version, url));
    {
        testenv::ScopedEnv optOut("MERVANE_NO_TELEMETRY", "1");
        EXPECT_FALSE(quennor_update_available(version, url));
    }
    EXPECT_TRUE(quennor_update_available(version, url));
}

TEST_F(UpdateCheck, AnAddressThatIsNotHttpsIsNeverContacted) {
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); });
    UpdateServer client = clientFor(*server);
    // Only the five letters "https" are replaced, so host and port still lead to the listening
    // server and a plain attempt would show up as a connection.
    client.baseUrl.replace(0, 5, "http"); // http://127.0.0.1:PORT/up
    UpdateResult result;
    run_update_check(0, client, result);
    EXPECT_EQ(server->connections(), 0);
    EXPECT_FALSE(result.updatesReady.load());
}

TEST_F(UpdateCheck, AnUntrustedCertificateGetsNoRequest) {
    // This authority signs the server's certificate while the client still trusts only ca, so the
    // chain cannot be verified.
    CertificateAuthority stranger("Somebody else");
    auto server = serve([](const Request&) { return manifestReply(kNewerManifest); }, &stranger);
    UpdateResult result;
    run_update_check(0, clientFor(*server), result);
    // The exact number is left open, as heartbeat and manifest may each try to connect.
    EXPECT_GE(server->connections(), 1); // it tried, and stopped at the handshake
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(result.updatesReady.load());
}

// The redirect leads to a valid, newer manifest on the same server, so following it would show
// twice: as a second request and as a published result. Instance 4 keeps the heartbeat out of the
// count.
TEST_F(UpdateCheck, ARedirectIsNotFollowed) {
    auto server = serve([](const Request& request) {
        if (request.path == "/up/mervane/moved.json") return manifestReply(kNewerManifest);
        Reply moved;
        moved.status = 302;
        moved.extraHeaders = "Location: /up/mervane/moved.json\r\n";
        return moved;
    });
    UpdateResult result;
    run_update_check(4, clientFor(*server), result);
    const std::vector<Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/up/mervane/updates.json");
    EXPECT_FALSE(result.updatesReady.load());
}

// The check runs on its own thread so that this one can watch the clock: about two seconds of
// time-outs against a patience of twenty before scaling.
TEST_F(UpdateCheck, AStalledServerEndsWithinTheTimeout) {
    auto server = serve([](const Request&) {
        Reply stall;
        stall.mode = Reply::Mode::Stall;
        return stall;
    });
    UpdateResult result;
    std::atomic<bool> done{false};
    std::thread check([&] {
        run_update_check(0, clientFor(*server, 1000), result);
        done.store(true);
    });
    // Heartbeat and manifest each wait out their one-second time-out.
    EXPECT_TRUE(testenv::waitUntil([&] { return done.load(); }, kWaitMs, 20));
    // The expectation above must not return early, because destroying a thread that was not joined
    // terminates the process. After the join, result can be read without a race.
    check.join();
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_FALSE(result.updatesReady.load());
}

TEST_F(UpdateCheck, ABodyAboveOneMebibyteGivesNoResult) {
    const std::string manifest = R"({"linux": {"version": "9.9.9"}})";
    // The limit is inclusive: a body of exactly kMaxManifestBytes is published and one byte more
    // is not.
    const struct {
        size_t size;
        bool published;
    } rows[] = {{kMaxManifestBytes, true}, {kMaxManifestBytes + 1, false}, {3 * kMaxManifestBytes, false}};
    for (const auto& row : rows) {
        // Spaces after the closing brace are valid JSON, so the rows differ in size alone. The
        // manifest is 31 bytes, so the first row adds kMaxManifestBytes - 31 spaces.
        const std::string body = manifest + std::string(row.size - manifest.size(), ' ');
        // The handler refers to body, which is declared before the server and therefore outlives
        // it.
        auto server = serve([&](const Request&) { return manifestReply(body); });
        UpdateResult result;
        run_update_check(2, clientFor(*server), result);
        EXPECT_EQ(result.updatesReady.load(), row.published) << row.size;
    }
}

} // namespace
