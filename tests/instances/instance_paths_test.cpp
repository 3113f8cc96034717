/*
 * Checks how the paths of an instance's files follow from HOME, and which abandoned temporary
 * files are cleared out of that folder. The tests that need a home set up their own before asking,
 * because the paths are worked out from the environment at the time of the call. A last test
 * covers the trimming of text, which needs no home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "instances/instance_paths.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

TEST(InstancePaths, FilesOfEachInstanceUnderHome) {
    testenv::ScopedHome home;
    // The number goes in after a hyphen as it is, so -2 gives two hyphens; only instance 0 has no
    // suffix.
    const struct {
        int32_t instance;
        const char* name;
    } rows[] = {{0, ".ravlet.conf"}, {1, ".ravlet-1.conf"}, {12, ".ravlet-12.conf"}, {-2, ".ravlet--2.conf"}};
    for (const auto& row : rows) {
        EXPECT_EQ(ravletConfigPathForInstance(row.instance), home.file(row.name));
        EXPECT_EQ(ravletInstanceConfigPath(row.instance), home.file(row.name));
    }
    EXPECT_EQ(startupInstancesPath(), home.file(".ravlet-startup-instances"));
}

TEST(InstancePaths, HomeUnsetGivesNoPathsAndNothingIsCached) {
    {
        testenv::ScopedHome unset(testenv::ScopedHome::Mode::Unset);
        EXPECT_EQ(ravletConfigPathForInstance(0), "");
        EXPECT_EQ(ravletInstanceConfigPath(3), "");
        EXPECT_EQ(startupInstancesPath(), "");
        EXPECT_FALSE(homeDirectory().has_value());
    }
    // The same questions are asked again in one process: an empty path remembered from the block
    // above would fail here.
    testenv::ScopedHome home;
    EXPECT_EQ(ravletConfigPathForInstance(0), home.file(".ravlet.conf"));
}

TEST(InstancePaths, EmptyHomeIsTheRoot) {
    testenv::ScopedHome scope;
    ::setenv("HOME", "", 1);
    // Set but empty differs from unset: the path is the empty home, a slash and the name.
    EXPECT_EQ(ravletConfigPathForInstance(0), "/.ravlet.conf");
    EXPECT_EQ(startupInstancesPath(), "/.ravlet-startup-instances");
}

// At start the left-overs of interrupted saves go: of the settings files, the
// device profiles and the window set, and of nothing else in the home folder.
TEST(InstancePaths, LeftOversOfInterruptedSavesGoAtStart) {
    testenv::ScopedHome home;
    // Each file name carries the id of a process that has ended, so its save can no longer be
    // under way. For .ravlet.conf the name starts with "..ravlet.conf.tmp-".
    const std::string ended = std::to_string(testchild::endedProcessId());
    const struct {
        const char* target;
        bool removed;
    } cases[] = {
        {".ravlet.conf", true},
        {".ravlet-3.conf", true},
        {".ravlet-XDM1041-2452011.conf", true},
        {".ravlet-startup-instances", true},
        {".ravlet-.conf", false},
        {".ravlet-error.log", false},
        {".ravlet.conf.old", false},
        {".bashrc", false},
    };
    for (const auto& c : cases)
        testenv::writeText(home.file("." + std::string(c.target) + ".tmp-" + ended + "-0"), "x");
    removeAbandonedSettingsTempFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(std::filesystem::exists(home.file("." + std::string(c.target) + ".tmp-" + ended + "-0")),
                  !c.removed);
    }
    // Without a home there is no folder to search, and the result is empty.
    testenv::ScopedHome unset(testenv::ScopedHome::Mode::Unset);
    EXPECT_TRUE(removeAbandonedSettingsTempFiles().empty());
}

TEST(InstancePaths, TrimStr) {
    EXPECT_EQ(trimStr(" \tv3\r"), "v3");
    // A carriage return is trimmed at the end only; at the front it stays and also shields the
    // blank behind it.
    EXPECT_EQ(trimStr("\r v3"), "\r v3");
    EXPECT_EQ(trimStr(" \t \t"), "");
    EXPECT_EQ(trimStr("a b\n\n"), "a b");
}

} // namespace
