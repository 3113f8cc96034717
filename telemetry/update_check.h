// One run of the heartbeat and the update check over HTTPS (libcurl), and the
// result it publishes. The process runs it once on its detached telemetry
// thread; tests run it directly against a server of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr long kTransferTimeoutMs = 15000;
constexpr size_t kMaxManifestBytes = 1024 * 1024;

// Where the check goes. An empty base address sends nothing.
struct UpdateServer {
    std::string baseUrl;        // "https://host[:port][/path]"
    std::string caFile;         // trusted in place of the system's store; tests only
    bool loopbackOnly = false;  // a test server on this machine: no proxy is used
    long timeoutMs = kTransferTimeoutMs;
};

// The published result. The two texts are written under the mutex; the flags are
// set only after it was released, so a reader that sees both flags set finds the
// texts complete. Nothing changes once ready is set.
struct UpdateResult {
    std::mutex mutex;
    std::string serverVersion;
    std::string downloadUrl;
    std::atomic<bool> updatesReady{false};
    std::atomic<bool> updateIsNewer{false};
};

// Opted out: nothing. Otherwise instance 0 posts the heartbeat, then every
// instance fetches the manifest and, when it offers a version for this
// platform, publishes it into result. Failures publish nothing and print nothing.
void run_update_check(int32_t instance, const UpdateServer& server, UpdateResult& result);

// The heartbeat and manifest addresses under a base address.
std::string heartbeat_url(const std::string& baseUrl);
std::string manifest_url(const std::string& baseUrl);
