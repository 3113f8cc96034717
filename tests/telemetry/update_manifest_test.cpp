// The update manifest read as text: version comparison, the platform's section,
// string values, and which links may reach the desktop's opener.
#include <gtest/gtest.h>

#include <limits>

#include "telemetry/update_manifest.h"

namespace {

// Puts the server's text on the left and a fixed 2.2.5 on the right, so true means the server has
// something newer to offer. Text without a single number is still compared, as a tuple with no
// pieces.
bool newerThanOurs(const std::string& server) {
    VersionTuple a, b;
    parse_version(server, a);
    parse_version("2.2.5", b);
    return version_is_newer(a, b);
}

// Pieces compare as numbers: 2.2.10 beats 2.2.5 because 10 > 5, though as text "10" sorts before
// "5". When one version runs out of pieces first, as 2.2 does against 2.2.5, the longer one is
// newer. 4294967298 is 2^32 + 2 and would wrap to 2, making 2.0 look older than 2.2.5.
TEST(UpdateManifest, VersionsAreComparedPieceByPiece) {
    const struct {
        const char* server;
        bool newer;
    } rows[] = {
        {"2.2.10", true},      {"2.3", true},        {"2.2.5.1", true},  {" 2.3.0 ", true},
        {"3", true},           {"2.2.5", false},     {"2.2.5-beta", false}, {"2.2", false},
        {"v2.3.0", false},     {"2.2.4", false},     {"", false},        {"2..9", false},
        // A piece too long for 32 bits saturates: far newer, never wrapped round to a small or negative number.
        {"2.99999999999999999999", true}, {"4294967298.0", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(newerThanOurs(row.server), row.newer) << '"' << row.server << '"';
}

// An empty piece between dots reads as 0, but a dot at the end adds no piece. The first piece with
// other characters after its digits ends the parse: "1.2rc1.7" gives 1, 2 and "rc1", and the 7 is
// dropped. With no digits in front, as in "v2", that piece counts as 0.
TEST(UpdateManifest, VersionPiecesAndSuffix) {
    const struct {
        const char* text;
        std::vector<int32_t> parts;
        const char* suffix;
    } rows[] = {
        {"2.2.5-beta", {2, 2, 5}, "-beta"},
        {"v2.3.0", {0}, "v2"},
        {"1..2", {1, 0, 2}, ""},
        {"1.2.", {1, 2}, ""},
        {" 3 . 4 ", {3, 4}, ""},
        {"1.2rc1.7", {1, 2}, "rc1"},
        {"99999999999", {std::numeric_limits<int32_t>::max()}, ""},
        {"", {}, ""},
    };
    for (const auto& row : rows) {
        // A new tuple for each row, so no result can rest on pieces left from the row before.
        VersionTuple v;
        parse_version(row.text, v);
        // The whole vector is compared, so the number of pieces matters too: {1, 2} would not pass
        // for {1, 2, 0}.
        EXPECT_EQ(v.parts, row.parts) << row.text;
        EXPECT_EQ(v.suffix, row.suffix) << row.text;
    }
    // Equal numbers: the suffixes decide, none being newer than some.
    VersionTuple beta, rc, plain;
    parse_version("1.0-beta", beta);
    parse_version("1.0-rc", rc);
    parse_version("1.0", plain);
    // "-rc" sorts after "-beta" as text. Each pair is tried both ways round, since a single false
    // could also mean that the two are equal.
    EXPECT_TRUE(version_is_newer(rc, beta));
    EXPECT_FALSE(version_is_newer(beta, rc));
    EXPECT_TRUE(version_is_newer(plain, beta));
    EXPECT_FALSE(version_is_newer(beta, plain));
    EXPECT_FALSE(version_is_newer(plain, plain));
}

TEST(UpdateManifest, StringValuesAfterAName) {
    const struct {
        const char* text;
        const char* name;
        const char* value;
    } rows[] = {
        {R"({"version": "2.3.0"})", "version", "2.3.0"},
        {R"({"version"   :	"x"})", "version", "x"},
        {R"({"version": 3})", "version", ""},
        {R"({"url": "a\"b\\c\n"})", "url", "a\"b\\cn"},
        {R"({"url": "\u00e9"})", "url", "u00e9"},
        {R"({"url": "open)", "url", "open"},
        {"{\"url\": \"end\\", "url", "end\\"},
        {R"({"other": "x"})", "url", ""},
        {R"({"url" "x"})", "url", ""},
        // The first occurrence of the name counts, and anything may stand before the ":".
        {R"({"x": ["url"], "y": "z"})", "url", "z"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(json_string_value_after(row.text, row.name), row.value) << row.text;
}

// Braces inside strings count as well. In the third row the depth goes 1, 2 at the quoted brace,
// 1, 2, 1 and reaches 0 only at the last brace, so "x" falls into the section. If the depth never
// returns to 0, the section is empty.
TEST(UpdateManifest, ThePlatformSectionCountsEveryBrace) {
    const struct {
        const char* body;
        const char* section;
    } rows[] = {
        {R"({"macos": {"version": "9"}, "linux": {"version": "2.3.0"}})", R"({"version": "2.3.0"})"},
        {R"({"linux": {"a": {"b": 1}, "c": 2}})", R"({"a": {"b": 1}, "c": 2})"},
        {R"({"linux": {"note": "{", "v": 1}, "x": {}})", R"({"note": "{", "v": 1}, "x": {}})"},
        {R"({"linux": {"note": "{", "v": 1})", ""},
        {R"({"linux": "none"})", ""},
        {R"({"macos": {"version": "9"}})", ""},
        // The first quoted "linux" is the one used, even where it is a value.
        {R"({"for": ["linux"], "old": {"version": "1"}, "linux": {"version": "2"}})", R"({"version": "1"})"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(manifest_section(row.body, "linux"), row.section) << row.body;
}

// An empty installer_url counts as absent. With no link in the section the top-level
// downloads_page is used, and failing that an address built from the root and the version. Without
// a version there is no offer, even if a link is present.
TEST(UpdateManifest, TheOfferTakesTheFirstAddressAndFallsBack) {
    const std::string root = "https://updates.example";
    const struct {
        const char* body;
        const char* version;
        const char* url;
    } rows[] = {
        {R"({"linux": {"version": "2.3.0", "installer_url": "https://a/x"}})", "2.3.0", "https://a/x"},
        {R"({"linux": {"version": "2.3.0", "installer_url": "", "pkg_url": "https://a/p"}})", "2.3.0",
         "https://a/p"},
        {R"({"linux": {"version": "2.3.0", "url": "https://a/u"}})", "2.3.0", "https://a/u"},
        {R"({"downloads_page": "https://a/d", "linux": {"version": "2.3.0"}})", "2.3.0", "https://a/d"},
        {R"({"linux": {"version": "2.3.0"}})", "2.3.0",
         "https://updates.example/downloads/Mervane-2.3.0-Linux.tar.gz"},
        // A macOS entry is never offered to Linux.
        {R"({"macos": {"version": "9.0", "installer_url": "https://a/m.pkg"}})", "", ""},
        {R"({"linux": {"installer_url": "https://a/x"}})", "", ""},
    };
    for (const auto& row : rows) {
        const ManifestOffer offer = read_manifest(row.body, root);
        EXPECT_EQ(offer.version, row.version) << row.body;
        EXPECT_EQ(offer.downloadUrl, row.url) << row.body;
    }
}

// The prefix must match from the first byte and in lower case, with something after it. Blanks and
// quotes are allowed, but control characters such as a newline or 0x7f are refused.
TEST(UpdateManifest, OnlyPlainHttpsLinksMayBeOpened) {
    const struct {
        const char* url;
        bool safe;
    } rows[] = {
        {"https://example.org/Mervane 2.3 \"new\".tar.gz", true},
        {"https://", false},
        {"http://example.org/", false},
        {"HTTPS://example.org/", false},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"-https://x", false},
        {"javascript:alert(1)", false},
        {" https://example.org/", false},
        {"https://example.org/\n--new-window", false},
        {"https://example.org/\x7f", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_safe_https_link(row.url), row.safe) << row.url;
}

TEST(UpdateManifest, TheTestServerMustBeOnThisMachine) {
    const struct {
        const char* url;
        bool loopback;
    } rows[] = {
        {"https://127.0.0.1:8443", true},
        {"https://127.0.0.1", true},
        {"https://127.0.0.1:8443/base", true},
        {"https://[::1]:9000", true},
        {"https://127.0.0.1:1@example.org", false},
        {"https://127.0.0.1.example.org", false},
        {"https://127.0.0.1:", false},
        {"https://localhost:8443", false},
        {"https://10.0.0.1:8443", false},
        {"http://127.0.0.1:8443", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_loopback_https(row.url), row.loopback) << row.url;
    // Scheme, host and port stay and the path goes, leaving no slash at the end, the same form as
    // the root given to read_manifest above.
    EXPECT_EQ(server_root("https://h.example:8443/up/date"), "https://h.example:8443");
    EXPECT_EQ(server_root("https://h.example"), "https://h.example");
}

} // namespace
