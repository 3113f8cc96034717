// Whole-file replacement: a failure or a kill at any step leaves the old file or
// the new one, never an empty or partial one, and a failure is told, with the
// operation, the file and the system's reason. Reading takes small regular
// files only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "tests/serial/output_capture.h"
#include "tests/support/refused_file.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;

// Everything in the folder but the named file: a writer leaves nothing behind.
std::vector<std::string> othersIn(const std::string& folder, const std::string& name) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != name) others.push_back(entry.path().filename().string());
    return others;
}

// Content of several pieces, each line telling where it is, so a cut shows.
std::string bigContent(char tag, size_t pieces) {
    std::string text;
    for (size_t i = 0; text.size() < pieces * kAtomicWriteChunkBytes; ++i)
        text += std::string("key_") + tag + std::to_string(i) + "=" + std::string(40, tag) + "\n";
    return text;
}

struct HookGuard {
    ~HookGuard() { setAtomicWriteHookForTesting({}); }
};

TEST(AtomicFile, FailureAtEachStepKeepsTheOldFileAndSaysWhy) {
    testenv::ScopedHome home;
    const std::string path = home.file("settings.conf");
    const std::string oldText = "a=1\n", newText = bigContent('n', 3);
    HookGuard guard;
    const struct {
        AtomicWriteStep step;
        int error;
        const char* operation;
    } rows[] = {
        {AtomicWriteStep::CreateTemp, EACCES, "create temporary file for "},
        {AtomicWriteStep::WriteChunk, ENOSPC, "write "},
        {AtomicWriteStep::Sync, EIO, "flush "},
        {AtomicWriteStep::Close, EDQUOT, "close "},
        {AtomicWriteStep::Rename, EXDEV, "rename "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        testenv::writeText(path, oldText);
        setAtomicWriteHookForTesting([&](AtomicWriteStep step) { return step == row.step ? row.error : 0; });
        const FileWriteResult result = writeFileAtomically(path, newText);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, row.operation + path + ": " + std::strerror(row.error));
        EXPECT_EQ(testenv::readText(path), oldText);
        EXPECT_TRUE(othersIn(home.path(), "settings.conf").empty()) << "temporary file left behind";
    }
}

// Only a regular file of at most 1 MiB is read; anything else is refused at
// once, never waited for, and said so once however often it is read.
TEST(AtomicFile, OnlySmallRegularFilesAreRead) {
    testenv::ScopedHome home;
    const std::string limitText = "a=1\n" + std::string(kMaxReadFileBytes - 4, '#');
    const struct {
        const char* what;
        std::string path;
        std::string content; // written, unless the path is made otherwise
        const char* refusal; // nullptr: read as it is
    } cases[] = {
        {"exactly 1 MiB", home.file("limit.conf"), limitText, nullptr},
        {"a byte more", home.file("over.conf"), limitText + "\n", "larger than 1 MiB"},
        {"a FIFO", home.file("fifo.conf"), "", "not a regular file"},
        {"a folder", home.file("folder.conf"), "", "not a regular file"},
        {"a device", "/dev/zero", "", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testenv::StuckFifo> fifo;
        if (c.path.ends_with("fifo.conf"))
            fifo = std::make_unique<testenv::StuckFifo>(c.path);
        else if (c.path.ends_with("folder.conf"))
            fs::create_directory(c.path);
        else if (!c.content.empty())
            testenv::writeText(c.path, c.content);
        serialtest::OutputCapture capture;
        const std::optional<std::string> text = readFileText(c.path);
        const FileReadResult whole = readWholeFile(c.path);
        const std::optional<std::string> bytes = readFileBytes(c.path, kMaxReadFileBytes);
        (void)readFileText(c.path);
        if (fifo) {
            EXPECT_FALSE(fifo->someoneWasStuck());
        }
        if (!c.refusal) {
            ASSERT_TRUE(text && whole.text && bytes);
            EXPECT_EQ(*text, c.content);
            EXPECT_EQ(*whole.text, c.content);
            EXPECT_EQ(*bytes, c.content);
            EXPECT_EQ(capture.err(), "");
            continue;
        }
        EXPECT_FALSE(text);
        EXPECT_FALSE(whole.text);
        EXPECT_FALSE(bytes);
        EXPECT_FALSE(whole.missing);
        EXPECT_EQ(whole.error, "read " + c.path + ": " + c.refusal);
        EXPECT_EQ(serialtest::countLines(capture.err(), "Ignoring " + c.path + ": " + c.refusal), 1)
            << capture.err();
    }
}

// A save killed half way leaves its temporary file behind. Only the left-overs
// of writers that no longer run go, of the files named, and nothing else.
TEST(AtomicFile, LeftOversOfEndedWritersAreRemovedAndNothingElse) {
    testenv::ScopedHome home;
    const std::string ended = std::to_string(testchild::endedProcessId());
    const std::string running = std::to_string(::getpid());
    ASSERT_NE(ended, "-1");
    const auto isOurs = [](const std::string& name) {
        return name == ".ravlet.conf" || name == ".ravlet-startup-instances";
    };
    enum Kind { File, Folder, Link };
    const struct {
        std::string name;
        Kind kind;
        bool removed;
    } cases[] = {
        {"..ravlet.conf.tmp-" + ended + "-0", File, true},
        {"..ravlet-startup-instances.tmp-" + ended + "-17", File, true},
        {"..ravlet.conf.tmp-" + running + "-0", File, false}, // its writer may be at work
        {"..ravlet.conf.tmp-1-0", File, false},               // a process of another user runs too
        {".ravlet.conf.tmp-" + ended + "-1", File, false},
        {"..ravlet.conf.tmp-" + ended, File, false},
        {"..ravlet.conf.tmp-" + ended + "-", File, false},
        {"..ravlet.conf.tmp-" + ended + "-2x", File, false},
        {"..ravlet.conf.tmp-" + ended + "-3.bak", File, false},
        {"..ravlet.conf.tmp--" + ended + "-4", File, false},
        {"..ravlet.conf.tmp-0-5", File, false},
        {"..ravlet.conf.tmp-99999999999-6", File, false},
        {"..ravlet.conf.tmp-0" + ended + "-0", File, false}, // the writer writes no leading zeros
        {"..ravlet.conf.tmp-" + ended + "-00", File, false},
        {"..ravlet.conf.tmp-" + ended + "-010", File, false},
        {"..ravlet.conf.tmp-" + ended + "-4294967296", File, false}, // past the writer's counter
        {"..ravlet.conf.tmp-" + ended + "-4294967295", File, true},
        {"..bashrc.tmp-" + ended + "-7", File, false},
        {"..ravlet.conf.tmp-" + ended + "-8", Folder, false},
        {"..ravlet.conf.tmp-" + ended + "-9", Link, false},
        {".ravlet.conf", File, false},
    };
    const std::string elsewhere = home.file("elsewhere");
    testenv::writeText(elsewhere, "kept");
    for (const auto& c : cases) {
        const std::string path = home.file(c.name);
        if (c.kind == File) testenv::writeText(path, "a=1\n");
        if (c.kind == Folder) fs::create_directory(path);
        if (c.kind == Link) fs::create_symlink(elsewhere, path);
    }
    // Files of another user are that user's.
    EXPECT_TRUE(
        removeAbandonedTempFiles(home.path(), isOurs, static_cast<uint32_t>(::geteuid()) + 1).empty());

    std::vector<std::string> removed = removeAbandonedTempFiles(home.path(), isOurs);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(home.file(c.name))), !c.removed);
        if (c.removed) expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(testenv::readText(elsewhere), "kept");
}

TEST(AtomicFile, WritesReplacesAndLeavesEqualContentAlone) {
    testenv::ScopedHome home;
    const std::string path = home.file("a.conf");
    ASSERT_TRUE(writeFileAtomically(path, "x=1\n").ok);
    EXPECT_EQ(testenv::readText(path), "x=1\n");
    ::chmod(path.c_str(), 0640);

    struct stat before {};
    ::stat(path.c_str(), &before);
    int steps = 0;
    HookGuard guard;
    setAtomicWriteHookForTesting([&](AtomicWriteStep) { return ++steps, 0; });
    const FileWriteResult same = writeFileAtomically(path, "x=1\n");
    EXPECT_TRUE(same.ok);
    EXPECT_TRUE(same.unchanged);
    EXPECT_EQ(steps, 0);

    ASSERT_TRUE(writeFileAtomically(path, "x=2\n").ok);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino); // replaced, not written in place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(testenv::readText(path), "x=2\n");
    EXPECT_TRUE(othersIn(home.path(), "a.conf").empty());
}

TEST(AtomicFile, LinkedFileIsReplacedBehindItsLink) {
    testenv::ScopedHome home;
    fs::create_directories(home.file("dotfiles"));
    testenv::writeText(home.file("dotfiles/real.conf"), "old\n");
    fs::create_symlink(home.file("dotfiles/real.conf"), home.file("link.conf"));
    ASSERT_TRUE(writeFileAtomically(home.file("link.conf"), "new\n").ok);
    EXPECT_TRUE(fs::is_symlink(home.file("link.conf")));
    EXPECT_EQ(testenv::readText(home.file("dotfiles/real.conf")), "new\n");
}

TEST(AtomicFile, EmptyPathAndMissingFolderFail) {
    EXPECT_FALSE(writeFileAtomically("", "x").ok);
    EXPECT_FALSE(readFileText("").has_value());
    const FileWriteResult missing = writeFileAtomically("/nonexistent-folder/x.conf", "x");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("/nonexistent-folder/x.conf"), std::string::npos);
    EXPECT_NE(missing.error.find(std::strerror(ENOENT)), std::string::npos);
}

// An edit holds a lock on a file beside the one it replaces. flock locks
// belong to the open file, so a second lock taken here stands for another
// process: it waits only a little, then fails and says why; the first lock
// goes with its holder.
TEST(AtomicFile, AnEditLockIsHadByOneAtATimeAndNotWaitedForLong) {
    testenv::ScopedHome home;
    const std::string path = home.file("a.conf");
    {
        const FileEditLock first(path);
        ASSERT_TRUE(first.held()) << first.error();
        EXPECT_TRUE(fs::is_regular_file(path + ".lock"));
        EXPECT_FALSE(fs::exists(path)); // taking the lock makes no settings file
        const FileEditLock second(path);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.error(), "lock " + path + ".lock: still held by another process after " +
                                      std::to_string(kFileEditLockWaitMs) + " ms");
    }
    EXPECT_TRUE(FileEditLock(path).held());
}

// A lock that another process holds is waited for at most the bound: a frame
// with several writes waits once in all, the exit's longer wait never goes
// past the frame's around it, and no attempt takes much longer than its bound.
TEST(AtomicFile, WaitingForAnEditLockIsBounded) {
    testenv::ScopedHome home;
    const std::string path = home.file("a.conf");
    const FileEditLock otherWindow(path);
    ASSERT_TRUE(otherWindow.held());
    const struct {
        const char* what;
        int outerMs, innerMs; // the scopes open around the attempts; 0: none
        int attempts;
        int boundMs; // what the attempts wait in all
    } cases[] = {
        {"one attempt", 0, 0, 1, kFileEditLockWaitMs},
        {"a thousand writes in one frame", kFileEditLockWaitMs, 0, 1000, kFileEditLockWaitMs},
        {"an exit's wait", 200, 0, 1, 200},
        {"a longer wait inside a frame", kFileEditLockWaitMs, 60'000, 3, kFileEditLockWaitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FileEditWaitScope> outer, inner;
        const auto startNs = std::chrono::steady_clock::now();
        if (c.outerMs) outer.emplace(c.outerMs);
        if (c.innerMs) inner.emplace(c.innerMs);
        for (int i = 0; i < c.attempts; ++i) {
            const FileEditLock attempt(path);
            EXPECT_FALSE(attempt.held());
            EXPECT_TRUE(attempt.busy());
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startNs)
                .count();
        EXPECT_GE(tookMs, c.boundMs);
        // A busy machine may add a second to the bound; a wait forty times its
        // bound, a frame that waits at each of its writes or a longer wait that
        // runs past the frame's take several seconds more.
        EXPECT_LT(tookMs, c.boundMs + testenv::scaledMs(1000));
    }
}

// A lock try says what it waited: the first of a frame the frame's wait, a
// later one, once that is spent, that it did not wait at all.
TEST(AtomicFile, ALockTrySaysHowLongItWaited) {
    testenv::ScopedHome home;
    const std::string path = home.file("a.conf");
    const FileEditLock otherWindow(path);
    ASSERT_TRUE(otherWindow.held());
    const std::string held = "lock " + path + ".lock: still held by another process ";
    // Long enough that no busy machine spends it before the first try.
    constexpr int kFrameWaitMs = 1000;
    const FileEditWaitScope frame(kFrameWaitMs);
    const FileEditLock first(path);
    ASSERT_TRUE(first.busy());
    // The frame's wait less what went by before the try: at most the whole of it.
    const std::string after = held + "after ";
    ASSERT_EQ(first.error().rfind(after, 0), 0u) << first.error();
    const int waitedMs = std::stoi(first.error().substr(after.size()));
    EXPECT_GE(waitedMs, 1);
    EXPECT_LE(waitedMs, kFrameWaitMs);
    EXPECT_EQ(first.error(), after + std::to_string(waitedMs) + " ms");
    for (int i = 0; i < 2; ++i) {
        const FileEditLock later(path);
        EXPECT_TRUE(later.busy());
        EXPECT_EQ(later.error(), held + "(not waited for: the time to wait for locks was spent)");
    }
}

TEST(AtomicFile, AnEditLockIsTakenBesideTheFileWrittenAndNeverThroughALink) {
    testenv::ScopedHome home;
    fs::create_directories(home.file("dotfiles"));
    testenv::writeText(home.file("dotfiles/real.conf"), "old\n");
    fs::create_symlink(home.file("dotfiles/real.conf"), home.file("linked.conf"));
    fs::create_symlink(home.file("elsewhere"), home.file("planted.conf.lock"));
    const struct {
        const char* what;
        std::string path;
        std::string lockFile; // empty: no lock is had
        std::string error;
    } cases[] = {
        {"a linked settings file", home.file("linked.conf"), home.file("dotfiles/real.conf.lock"), ""},
        {"a link in the lock's place", home.file("planted.conf"), "",
         "open " + home.file("planted.conf.lock") + ": " + std::strerror(ELOOP)},
        {"no file name", "", "", "open (no file name): " + std::string(std::strerror(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FileEditLock lock(c.path);
        EXPECT_EQ(lock.held(), !c.lockFile.empty());
        EXPECT_EQ(lock.error(), c.error);
        if (!c.lockFile.empty()) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.lockFile)));
        }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.file("elsewhere"))));
    EXPECT_EQ(testenv::readText(home.file("dotfiles/real.conf")), "old\n");
}

// Runs a writer in a child process that is killed with SIGKILL when the hook
// reaches step number killAt (counting every step); what is on disk afterwards.
std::string killedWriter(const std::string& path, const std::string& content, int killAt) {
    const pid_t child = ::fork();
    if (child == 0) {
        int seen = 0;
        setAtomicWriteHookForTesting([&](AtomicWriteStep) {
            if (++seen == killAt) ::raise(SIGKILL);
            return 0;
        });
        (void)writeFileAtomically(path, content);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return testenv::readText(path);
}

TEST(AtomicFile, WriterKilledAtEveryStepLeavesOldOrNewWhole) {
    testenv::ScopedHome home;
    const std::string path = home.file(".ravlet.conf");
    const std::string oldText = bigContent('o', 2), newText = bigContent('n', 4);
    // CreateTemp, five pieces of content, Sync, Close, Rename, SyncFolder, then past the end.
    const int steps =
        1 + static_cast<int>((newText.size() + kAtomicWriteChunkBytes - 1) / kAtomicWriteChunkBytes) + 4;
    bool sawOld = false, sawNew = false;
    for (int killAt = 1; killAt <= steps + 1; ++killAt) {
        SCOPED_TRACE(killAt);
        testenv::writeText(path, oldText);
        const std::string after = killedWriter(path, newText, killAt);
        EXPECT_TRUE(after == oldText || after == newText) << "size " << after.size();
        sawOld |= after == oldText;
        sawNew |= after == newText;
    }
    EXPECT_TRUE(sawOld && sawNew);
}

TEST(AtomicFile, WriterKilledAtRandomMomentsLeavesOldOrNewWhole) {
    testenv::ScopedHome home;
    const std::string path = home.file("w.conf");
    const std::string texts[2] = {bigContent('a', 40), bigContent('b', 60)};
    testenv::writeText(path, texts[0]);
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        const std::string& next = texts[(round + 1) % 2];
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) {
                (void)writeFileAtomically(path, next);
                (void)writeFileAtomically(path, texts[round % 2]);
            }
        }
        ::usleep(static_cast<useconds_t>(random() % 3000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string after = testenv::readText(path);
        ASSERT_TRUE(after == texts[0] || after == texts[1]) << "round " << round << ", size " << after.size();
    }
}

} // namespace
