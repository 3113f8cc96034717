// An update manifest body of arbitrary bytes, as the update server (or anyone
// between it and us) could send it: the offer read from it, its version parsed
// and compared, and its download link checked as the notice would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const ManifestOffer offer = read_manifest(body, "https://updates.example");
    if (!offer.version.empty() && offer.downloadUrl.empty()) __builtin_trap();
    VersionTuple server, own;
    parse_version(offer.version.empty() ? body : offer.version, server);
    parse_version("2.2.5", own);
    // Never newer than itself, and never both newer and older.
    if (version_is_newer(server, server)) __builtin_trap();
    if (version_is_newer(server, own) && version_is_newer(own, server)) __builtin_trap();
    (void)is_safe_https_link(offer.downloadUrl);
    (void)is_loopback_https(body);
    return 0;
}
