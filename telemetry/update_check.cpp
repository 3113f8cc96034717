#include "telemetry/update_check.h"

#include <curl/curl.h>
#include <memory>

#include "base/version.h"
#include "telemetry/telemetry.h"
#include "telemetry/update_manifest.h"

namespace {

constexpr const char* kUserAgent = "Mervane/2.2.5";
constexpr const char* kHeartbeatBody = R"({"app_version":"2.2.5","os":"Linux"})";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The transfer's write callback: collects the body up to the limit; a body
// above it ends the transfer as failed.
size_t curl_write_string(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (bytes > kMaxManifestBytes - body->size()) return 0;
    body->append(data, bytes);
    return bytes;
}

// Settings every request shares: https only and no redirects, the server's
// certificate verified, one time-out for the whole transfer, no signals.
CurlHandle newHandle(const UpdateServer& server, const std::string& url, std::string& body) {
    CurlHandle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, server.timeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, server.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (server.loopbackOnly) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    return handle;
}

// The reply is not looked at: the server learns of one more running copy.
void sendHeartbeat(const UpdateServer& server) {
    std::string reply;
    CurlHandle handle = newHandle(server, heartbeat_url(server.baseUrl), reply);
    if (!handle) return;
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, kHeartbeatBody);
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(std::char_traits<char>::length(kHeartbeatBody)));
    (void)curl_easy_perform(handle.get());
}

// The whole manifest, or an empty text when the transfer failed or was too large.
std::string fetchManifest(const UpdateServer& server) {
    std::string body;
    CurlHandle handle = newHandle(server, manifest_url(server.baseUrl), body);
    if (!handle) return {};
    // The HTTP status is not looked at: whatever body arrives is read.
    if (curl_easy_perform(handle.get()) != CURLE_OK) return {};
    return body;
}

} // namespace

std::string heartbeat_url(const std::string& baseUrl) { return baseUrl + "/mervane/heartbeat"; }
std::string manifest_url(const std::string& baseUrl) { return baseUrl + "/mervane/updates.json"; }

void run_update_check(int32_t instance, const UpdateServer& server, UpdateResult& result) {
    if (telemetry_opt_out() || server.baseUrl.empty()) return;
    if (instance == 0) sendHeartbeat(server);

    const std::string body = fetchManifest(server);
    if (body.empty()) return;
    const ManifestOffer offer = read_manifest(body, server_root(server.baseUrl));
    if (offer.version.empty()) return;

    VersionTuple serverVersion, ownVersion;
    parse_version(offer.version, serverVersion);
    parse_version(kMervaneVersion, ownVersion);
    const bool newer = version_is_newer(serverVersion, ownVersion);
    {
        std::lock_guard<std::mutex> lock(result.mutex);
        result.serverVersion = offer.version;
        result.downloadUrl = offer.downloadUrl;
    }
    result.updateIsNewer.store(newer);
    result.updatesReady.store(true);
}
