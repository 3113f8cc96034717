// Whole files as text, for tests that look at what was written.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace testenv {

// The file's bytes; empty when it cannot be read.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's content (creates it).
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The value of the first line of the settings file that begins "key=", as
// written; "<none>" without one.
inline std::string valueIn(const std::string& path, const std::string& key) {
    const std::string text = readText(path);
    const std::string start = key + "=";
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        if (text.compare(begin, start.size(), start) == 0 && begin + start.size() <= end)
            return text.substr(begin + start.size(), end - begin - start.size());
        begin = end + 1;
    }
    return "<none>";
}

} // namespace testenv
