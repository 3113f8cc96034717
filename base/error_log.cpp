#include "base/error_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

std::mutex errorLogMutex;

namespace {
FILE* errorLog = nullptr; // guarded by errorLogMutex
}

bool openErrorLog(const std::string& path) {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    if (errorLog) {
        std::fclose(errorLog);
        errorLog = nullptr;
    }
    if (path.empty()) return false;
    // "e": close-on-exec, so no child inherits the log.
    errorLog = std::fopen(path.c_str(), "we");
    if (!errorLog) return false;
    // Append mode from here on: several instances share the one file.
    std::fclose(errorLog);
    errorLog = std::fopen(path.c_str(), "ae");
    return errorLog != nullptr;
}

void closeErrorLog() {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    if (errorLog) std::fclose(errorLog);
    errorLog = nullptr;
}

void writeErrorLog(const std::string& line) {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    if (!errorLog) return;
    std::fwrite(line.data(), 1, line.size(), errorLog);
    std::fputc('\n', errorLog);
    std::fflush(errorLog);
}

void logErrorLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    writeErrorLog(line);
}

std::string printableLine(const char* text, size_t length) {
    std::string out;
    if (!text) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back((c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c));
    }
    return out;
}

std::string printableLine(const std::string& text) { return printableLine(text.data(), text.size()); }
