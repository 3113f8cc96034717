// The one error log shared by the main, serial and USBTMC threads, and by every
// window of the program. The entry point opens it at start (emptying it only
// when no other window is writing to it) and closes it at the end; while it is
// closed every write is a no-op. Each call writes one whole line under
// errorLogMutex and flushes before releasing it, so lines of different threads
// never interleave. Callers print the same line on standard error themselves.
#pragma once

#include <mutex>
#include <string>

extern std::mutex errorLogMutex;

// Opens the log at path for appending, emptied first when emptyFirst. Only a
// regular file is taken (a FIFO there would hold up the start); false with
// errno set when it cannot be opened.
bool openErrorLog(const std::string& path, bool emptyFirst = true);
void closeErrorLog();

void writeErrorLog(const std::string& line);

// Prints the line on standard error and writes it to the error log.
void logErrorLine(const std::string& line);

// One line on standard output or standard error, flushed at once, for the
// links' progress and failure lines that do not go to the error log.
void printOut(const std::string& line);
void printErr(const std::string& line);

// A copy of text fit for one diagnostic line: control bytes and line breaks
// become '?', so an instrument or a command can never split or forge a line.
std::string printableLine(const char* text, size_t length);
std::string printableLine(const std::string& text);
