// The process-wide telemetry thread and its result.
#include "telemetry/telemetry.h"

#include <atomic>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <thread>

#include "base/test_hooks.h"
#include "telemetry/update_check.h"
#include "telemetry/update_manifest.h"

#ifndef MERVANE_UPDATE_SERVER_URL
#define MERVANE_UPDATE_SERVER_URL ""
#endif

namespace {

// The result outlives every thread: it is made before main runs and never
// destroyed, so a telemetry thread still waiting on the network while the
// program exits writes into live memory.
UpdateResult* const g_update_result = new UpdateResult;

std::atomic<bool> g_started{false};

// The build's server, or a test's server on this machine (see base/test_hooks.h).
UpdateServer updateServer() {
    const std::string testServer = testhooks::value(testhooks::kUpdateServer);
    if (testServer.empty()) return UpdateServer{MERVANE_UPDATE_SERVER_URL, {}, false, kTransferTimeoutMs};
    if (!is_loopback_https(testServer)) {
        std::fprintf(stderr, "%s must be an https address on 127.0.0.1 or [::1]; nothing is sent\n",
                     testhooks::kUpdateServer);
        return {};
    }
    return UpdateServer{testServer, testhooks::value(testhooks::kUpdateCaFile), true, kTransferTimeoutMs};
}

void telemetry_thread_main(int32_t instance) {
    run_update_check(instance, updateServer(), *g_update_result);
}

} // namespace

void quennor_telemetry_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL would otherwise free its state at exit while a telemetry
        // thread may still be inside a TLS read; the process ends it anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void quennor_start_background_telemetry(int32_t instance) {
    if (telemetry_opt_out()) return;
    if (g_started.exchange(true)) return;
    quennor_telemetry_global_init();
    std::thread(telemetry_thread_main, instance).detach();
}

bool quennor_update_available(std::string& version, std::string& downloadUrl) {
    if (telemetry_opt_out()) return false;
    UpdateResult& result = *g_update_result;
    if (!result.updatesReady.load() || !result.updateIsNewer.load()) return false;
    std::lock_guard<std::mutex> lock(result.mutex);
    if (result.serverVersion.empty()) return false;
    version = result.serverVersion;
    downloadUrl = result.downloadUrl;
    return true;
}

std::string quennor_download_link_to_open(const std::string& downloadUrl) {
    if (is_safe_https_link(downloadUrl)) return downloadUrl;
    const std::string root = server_root(updateServer().baseUrl);
    return root.empty() ? std::string() : root + "/downloads";
}
