// The process list against a folder laid out like /proc: which processes are
// ours, and their arguments with the boundaries intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "platform/process_list.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;

class FakeProc {
  public:
    FakeProc() : root_(fs::path(testenv::home()) / ("proc-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
        fs::create_directories(root_ / "self");
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "elsewhere");
        testenv::writeText((root_ / "bin" / "mervane").string(), "program");
        testenv::writeText((root_ / "elsewhere" / "mervane").string(), "program"); // a copy
        fs::create_symlink(root_ / "bin" / "mervane", root_ / "self" / "exe");
    }
    ~FakeProc() { fs::remove_all(root_); }
    // A process folder; exe is "ours", "copy" or "" (none, as for a kernel thread).
    fs::path add(const std::string& pid, const std::string& cmdline, const std::string& exe) {
        const fs::path dir = root_ / pid;
        fs::create_directories(dir);
        testenv::writeText((dir / "cmdline").string(), cmdline);
        if (exe == "ours") fs::create_symlink(root_ / "bin" / "mervane", dir / "exe");
        if (exe == "copy") fs::create_symlink(root_ / "elsewhere" / "mervane", dir / "exe");
        return dir;
    }
    std::string root() const { return root_.string(); }

  private:
    static inline int n_ = 0;
    fs::path root_;
};

TEST(ProcessList, OnlyOurExecutableWithArgumentsIntact) {
    FakeProc proc;
    using namespace std::string_literals;
    proc.add("1200", "mervane\0--instance\0003\0--bind-device\0Keysight Technologies,34465A,MY1,1.0\0"s, "ours");
    proc.add("99", "/usr/bin/mervane\0"s, "ours");
    proc.add("500", "mervane\0--instance\0004\0"s, "copy");
    proc.add("501", ""s, "ours");         // a zombie has no command line
    proc.add("502", "kthreadd\0"s, "");   // no executable
    proc.add("503", "mervane\0--ble"s, "ours"); // the last argument without its NUL
    fs::create_directories(proc.root() + "/not-a-pid");
    if (::getuid() == 0) {
        // Another user's process is not ours even when it runs our program.
        const fs::path foreign = proc.add("504", "mervane\0"s, "ours");
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    }

    // The folders are this user's: as seen by another user, none of them is ours.
    EXPECT_TRUE(listProgramProcesses(proc.root(), static_cast<uint32_t>(::getuid()) + 1).empty());

    const std::vector<ProgramProcess> found = listProgramProcesses(proc.root());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].pid, 99);
    EXPECT_EQ(found[0].arguments, (std::vector<std::string>{"/usr/bin/mervane"}));
    EXPECT_EQ(found[1].pid, 503);
    EXPECT_EQ(found[1].arguments, (std::vector<std::string>{"mervane", "--ble"}));
    EXPECT_EQ(found[2].pid, 1200);
    EXPECT_EQ(found[2].arguments, (std::vector<std::string>{"mervane", "--instance", "3", "--bind-device",
                                                            "Keysight Technologies,34465A,MY1,1.0"}));
}

TEST(ProcessList, NoSelfNoList) {
    const fs::path empty = fs::path(testenv::home()) / ("proc-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty / "7");
    EXPECT_TRUE(listProgramProcesses(empty.string()).empty());
    EXPECT_TRUE(listProgramProcesses(empty.string() + "/missing").empty());
    fs::remove_all(empty);
}

} // namespace
