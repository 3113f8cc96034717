/*
 * Turns a byte stream into commands: onReceive gathers bytes in pending_ until a line feed,
 * splitScpiCommand separates header from argument, and the derived class gets the result in
 * onLine. Derived classes then test the header with scpiHeaderMatches, which compares it node by
 * node.
 */
#include "sim/scpi_sim.h"

#include <cctype>

namespace sim {

namespace {

constexpr size_t kMaxLineBytes = 512; // a longer line is noise: forget it

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 0x7F can be.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string stripColon(const std::string& s) { return (!s.empty() && s.front() == ':') ? s.substr(1) : s; }

bool nodeMatches(const std::string& node, const std::string& patternNode) {
    std::string shortForm;
    // Dropping the lower-case letters of "MEASure" leaves "MEAS", so "MEAS" and "MEASURE" match
    // but "MEASU" does not.
    for (char c : patternNode)
        if (!std::islower(static_cast<unsigned char>(c))) shortForm.push_back(c);
    const std::string u = upper(node);
    return u == shortForm || u == upper(patternNode);
}

} // namespace

ScpiCommand splitScpiCommand(const std::string& line) {
    const std::string t = trim(line);
    const size_t space = t.find_first_of(" \t");
    ScpiCommand c;
    // Without a space the position is npos and the whole line becomes the header. The argument
    // keeps its case.
    c.header = upper(t.substr(0, space));
    if (space != std::string::npos) c.argument = trim(t.substr(space + 1));
    return c;
}

bool scpiHeaderMatches(const std::string& header, const char* pattern) {
    std::string h = stripColon(header);
    std::string p = stripColon(pattern);
    const bool hQuery = !h.empty() && h.back() == '?';
    const bool pQuery = !p.empty() && p.back() == '?';
    // A query never matches a command, so "VOLT?" and "VOLT" can be tested in either order.
    if (hQuery != pQuery) return false;
    if (hQuery) {
        h.pop_back();
        p.pop_back();
    }
    size_t hi = 0, pi = 0;
    for (;;) {
        const size_t hEnd = h.find(':', hi);
        const size_t pEnd = p.find(':', pi);
        if (!nodeMatches(h.substr(hi, hEnd - hi), p.substr(pi, pEnd - pi))) return false;
        // Both sides must run out of nodes together; a header that is only the beginning of a
        // pattern fails.
        if (hEnd == std::string::npos || pEnd == std::string::npos) return hEnd == pEnd;
        hi = hEnd + 1;
        pi = pEnd + 1;
    }
}

void ScpiInstrument::onReceive(const uint8_t* data, size_t length, SimPort& port) {
    for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            const std::string line = pending_;
            // Emptied before the line is handled, so the next command starts clean even when one
            // read carries several.
            pending_.clear();
            if (!trim(line).empty()) onLine(splitScpiCommand(line), port);
        } else if (c != '\r') {
            if (pending_.size() >= kMaxLineBytes) pending_.clear();
            pending_.push_back(c);
        }
    }
}

} // namespace sim
