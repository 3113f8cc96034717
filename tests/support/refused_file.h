// Files that the program's readers must refuse at once (platform/atomic_file.h):
// a FIFO, and a file larger than they read.
//
// A FIFO in place of a file: who opens a FIFO waits for ever for the other
// side (a reader for a writer, a writer for a reader); so that such a reader or
// writer fails its test instead of hanging it, this object opens the other side
// itself after a long wait, and again for everyone after that (a reader then
// sees an empty file), and remembers that it came to that.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "tests/support/text_files.h"

namespace testenv {

class StuckFifo {
  public:
    explicit StuckFifo(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(10))
        : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
        watcher_ = std::thread([this, patience] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_.wait_for(lock, patience, [this] { return finished_; })) return;
            // From now on everyone stuck in open() is let through: a reader by a
            // writer that closes at once (an end of file), a writer by a reader.
            // Nothing that takes this long on a FIFO got past its open.
            someoneWasStuck_ = true;
            do {
                for (const int mode : {O_WRONLY, O_RDONLY}) {
                    const int fd = ::open(path_.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            } while (!done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; }));
        });
    }
    ~StuckFifo() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
        ::unlink(path_.c_str());
    }
    StuckFifo(const StuckFifo&) = delete;
    StuckFifo& operator=(const StuckFifo&) = delete;

    // Whether someone sat in the FIFO's open until it was let through.
    bool someoneWasStuck() {
        std::lock_guard<std::mutex> lock(mutex_);
        return someoneWasStuck_;
    }

  private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool someoneWasStuck_ = false;
    std::thread watcher_;
};

// The file at path made one that readers refuse: a FIFO (returned, to ask it
// whether a reader got stuck), or content followed by zeros up to one byte
// more than a reader takes (limit: the settings readers' unless given).
inline std::unique_ptr<StuckFifo> refusedFileAt(const std::string& path, bool fifo,
                                                const std::string& content,
                                                size_t limit = kMaxReadFileBytes) {
    if (fifo) return std::make_unique<StuckFifo>(path);
    writeText(path, content);
    std::filesystem::resize_file(path, limit + 1);
    return nullptr;
}

// What the reader says about a file it refused.
inline std::string refusalMessage(const std::string& path, bool fifo, size_t limit = kMaxReadFileBytes) {
    return "Ignoring " + path + ": " +
           (fifo ? std::string("not a regular file") : "larger than " + std::to_string(limit >> 20) + " MiB");
}

} // namespace testenv
