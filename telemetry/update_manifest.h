// The update manifest, version texts and the addresses built from them: pure
// functions over text, no I/O, so tests and the check share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A parsed version: the numbers of its dot-separated pieces and what followed
// the digits of the last piece read ("2.2.5-beta": 2, 2, 5 and "-beta").
struct VersionTuple {
    std::vector<int32_t> parts;
    std::string suffix;
};

// Removes leading and trailing white space (the C library's space class).
void trim_inplace(std::string& text);

// Parses a version text; a piece's number saturates at the largest int32.
void parse_version(const std::string& text, VersionTuple& out);

// True when the server's version is newer than ours.
bool version_is_newer(const VersionTuple& server, const VersionTuple& own);

// The string value after the first "name" in double quotes: backslash copies the
// next character literally; empty when there is none.
std::string json_string_value_after(const std::string& text, const std::string& name);

// The object after the first "name" in double quotes, from its "{" to the "}"
// that balances it (every brace counts, also inside quoted text); empty when
// there is none or it never closes.
std::string manifest_section(const std::string& body, const std::string& name);

// What the manifest offers this platform: its version and the address to
// download it from. version is empty when the manifest offers nothing.
struct ManifestOffer {
    std::string version;
    std::string downloadUrl;
};
ManifestOffer read_manifest(const std::string& body, const std::string& serverRoot);

// The server root of an address: its scheme and host, without the path.
std::string server_root(const std::string& baseUrl);

// A link that may be handed to the desktop's opener: https, a host after the
// scheme, no control character. Anything else (file:, another handler's scheme,
// a text starting with "-") could open a local file or start a program.
bool is_safe_https_link(const std::string& url);

// An https address whose host is this machine's loopback (127.0.0.1 or [::1]).
bool is_loopback_https(const std::string& url);
