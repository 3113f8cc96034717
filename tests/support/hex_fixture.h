// Frames kept as text in tests and in tests/data: pairs of hexadecimal digits;
// blanks and line breaks between them are ignored and '#' starts a comment that
// runs to the end of the line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace testdata {

inline std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    bool comment = false;
    for (const char c : text) {
        if (comment) {
            comment = c != '\n';
            continue;
        }
        if (c == '#') {
            comment = true;
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::runtime_error("odd number of hexadecimal digits");
    return out;
}

// The source tree: from the environment when the test runner sets it, else
// from where this header was compiled.
inline std::string sourceTree() {
    if (std::getenv("MERVANE_TEST_SRC")) return testenv::sourceDir();
    const std::string self = __FILE__;
    const std::string tail = "tests/support/hex_fixture.h";
    if (self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0) {
        return self.substr(0, self.size() - tail.size() - 1);
    }
    return testenv::sourceDir();
}

// A fixture under tests/data, e.g. "qianli/ibridge_a3_info_reply.hex".
inline std::vector<uint8_t> hexFixture(const std::string& relativePath) {
    const std::string path = sourceTree() + "/tests/data/" + relativePath;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::stringstream text;
    text << in.rdbuf();
    return hexBytes(text.str());
}

} // namespace testdata
