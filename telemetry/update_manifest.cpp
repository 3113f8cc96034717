/*
 * Finds the Linux release in a manifest text, orders versions and judges addresses. read_manifest
 * cuts out the platform's object with manifest_section and searches only that with
 * json_string_value_after, so another platform's version is not taken; just the downloads_page
 * fallback looks at the whole body. The text is searched, not parsed as JSON, so the first quoted
 * name counts at whatever depth. version_is_newer compares what parse_version filled in;
 * is_loopback_https builds on is_safe_https_link and server_root.
 */
#include "telemetry/update_manifest.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

constexpr const char* kPlatformSection = "linux";
constexpr const char* kAddressFields[] = {"installer_url", "pkg_url", "url"};
constexpr const char* kHttps = "https://";

// std::isspace is undefined for a negative char, such as a UTF-8 byte where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void trim_inplace(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1]))
        --end;
    size_t begin = 0;
    while (begin < end && isSpace(text[begin]))
        ++begin;
    text = text.substr(begin, end - begin);
}

void parse_version(const std::string& text, VersionTuple& out) {
    out = VersionTuple{};
    std::string version = text;
    trim_inplace(version);
    size_t pos = 0;
    while (pos < version.size()) {
        const size_t dot = version.find('.', pos);
        std::string piece = version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        trim_inplace(piece);
        // A number too long for 32 bits stays the largest one: still newer than any real version.
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
        // 64 bits wide, so that one more digit after the cap cannot overflow: 2147483647 * 10 + 9
        // still fits.
        int64_t number = 0;
        size_t i = 0;
        for (; i < piece.size() && isDigit(piece[i]); ++i)
            number = std::min(kMax, number * 10 + (piece[i] - '0'));
        // A piece without leading digits counts as 0: "2..5" gives 2, 0, 5.
        out.parts.push_back(static_cast<int32_t>(number));
        // The first suffix ends the parse: "2.2.5-beta.3" keeps "-beta" and drops ".3".
        if (i < piece.size()) {
            out.suffix = piece.substr(i);
            return;
        }
        if (dot == std::string::npos) return;
        pos = dot + 1;
    }
}

bool version_is_newer(const VersionTuple& server, const VersionTuple& own) {
    // Missing numbers count as 0, so 2.2 and 2.2.0 are equal.
    const size_t n = std::max(server.parts.size(), own.parts.size());
    for (size_t i = 0; i < n; ++i) {
        const int32_t a = i < server.parts.size() ? server.parts[i] : 0;
        const int32_t b = i < own.parts.size() ? own.parts[i] : 0;
        if (a != b) return a > b;
    }
    // With equal numbers, the version without a suffix is newer: 2.2.5 beats 2.2.5-beta.
    if (server.suffix.empty() != own.suffix.empty()) return server.suffix.empty();
    // Byte order, a proper prefix being the smaller; two empty suffixes are equal.
    return server.suffix > own.suffix;
}

std::string json_string_value_after(const std::string& text, const std::string& name) {
    const size_t needle = text.find('"' + name + '"');
    if (needle == std::string::npos) return {};
    size_t pos = text.find(':', needle + name.size() + 2);
    if (pos == std::string::npos) return {};
    ++pos;
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    if (pos >= text.size() || text[pos] != '"') return {};
    std::string value;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') break;
        if (c == '\\' && pos + 1 < text.size()) ++pos;
        value.push_back(text[pos]);
    }
    return value;
}

std::string manifest_section(const std::string& body, const std::string& name) {
    const std::string quoted = '"' + name + '"';
    const size_t found = body.find(quoted);
    if (found == std::string::npos) return {};
    const size_t open = body.find('{', found + quoted.size());
    if (open == std::string::npos) return {};
    int depth = 0;
    // Starting on the opening brace makes depth 1 at once, so 0 is reached only at its partner.
    for (size_t pos = open; pos < body.size(); ++pos) {
        if (body[pos] == '{') ++depth;
        if (body[pos] == '}' && --depth == 0) return body.substr(open, pos - open + 1);
    }
    return {};
}

ManifestOffer read_manifest(const std::string& body, const std::string& serverRoot) {
    const std::string section = manifest_section(body, kPlatformSection);
    if (section.empty()) return {};
    ManifestOffer offer;
    offer.version = json_string_value_after(section, "version");
    if (offer.version.empty()) return {};
    for (const char* field : kAddressFields) {
        offer.downloadUrl = json_string_value_after(section, field);
        if (!offer.downloadUrl.empty()) break;
    }
    if (offer.downloadUrl.empty()) offer.downloadUrl = json_string_value_after(body, "downloads_page");
    if (offer.downloadUrl.empty())
        offer.downloadUrl = serverRoot + "/downloads/Mervane-" + offer.version + "-Linux.tar.gz";
    return offer;
}

std::string server_root(const std::string& baseUrl) {
    const size_t scheme = baseUrl.find("://");
    if (scheme == std::string::npos) return {};
    return baseUrl.substr(0, baseUrl.find('/', scheme + 3));
}

bool is_safe_https_link(const std::string& url) {
    if (url.rfind(kHttps, 0) != 0 || url.size() == std::char_traits<char>::length(kHttps)) return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

bool is_loopback_https(const std::string& url) {
    if (!is_safe_https_link(url)) return false;
    const std::string root = server_root(url);
    const std::string host = root.substr(std::char_traits<char>::length(kHttps));
    // Only the address itself and a port: "127.0.0.1:1@elsewhere" names another host.
    for (const std::string loopback : {"127.0.0.1", "[::1]"}) {
        if (host.rfind(loopback, 0) != 0) continue;
        const std::string port = host.substr(loopback.size());
        if (port.empty()) return true;
        // ":8443" passes; a bare ":" does not, nor does the "0" left over from 127.0.0.10.
        return port.size() > 1 && port[0] == ':' && std::all_of(port.begin() + 1, port.end(), isDigit);
    }
    return false;
}
