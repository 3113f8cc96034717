/*
 * Keeps one process-wide log handle behind errorLogMutex, next to unlocked helpers that print to
 * the standard streams. logErrorLine does both, and printableLine prepares outside text for
 * either.
 */
#include "base/error_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::mutex errorLogMutex;

namespace {
FILE* errorLog = nullptr; // guarded by errorLogMutex
}

bool openErrorLog(const std::string& path, bool emptyFirst) {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    if (errorLog) {
        std::fclose(errorLog);
        errorLog = nullptr;
    }
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // Append mode: several windows share the one file. O_NONBLOCK keeps a FIFO
    // from holding up the open; O_CLOEXEC keeps the log from every child.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st {};
    int error = 0;
    // The first failure ends the chain, so the file type is checked before anything is emptied.
    // The last step sets the flags to O_APPEND alone, which drops O_NONBLOCK again for the writes.
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (emptyFirst && ::ftruncate(fd, 0) != 0)
        error = errno;
    else if (::fcntl(fd, F_SETFL, O_APPEND) != 0)
        error = errno;
    if (error == 0) errorLog = ::fdopen(fd, "a");
    // Reached by a failed check or a failed fdopen; in both cases fd is still ours to close.
    if (!errorLog) {
        if (error == 0) error = errno;
        ::close(fd);
        // close may change errno, so the saved reason is put back for the caller.
        errno = error;
        return false;
    }
    return true;
}

void closeErrorLog() {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    if (errorLog) std::fclose(errorLog);
    // Cleared so that later writes do nothing and a second close is harmless.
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
    // Printed before the lock is taken, so the line reaches standard error even while the log is
    // closed.
    printErr(line);
    writeErrorLog(line);
}

void printOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void printErr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string printableLine(const char* text, size_t length) {
    std::string out;
    if (!text) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // turn into '?'; this way UTF-8 text passes unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back((c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c));
    }
    return out;
}

std::string printableLine(const std::string& text) { return printableLine(text.data(), text.size()); }
