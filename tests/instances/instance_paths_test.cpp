#include <gtest/gtest.h>

#include "instances/instance_paths.h"
#include "tests/support/test_env.h"

namespace {

TEST(InstancePaths, FilesOfEachInstanceUnderHome) {
    testenv::ScopedHome home;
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
    testenv::ScopedHome home;
    EXPECT_EQ(ravletConfigPathForInstance(0), home.file(".ravlet.conf"));
}

TEST(InstancePaths, EmptyHomeIsTheRoot) {
    testenv::ScopedHome scope;
    ::setenv("HOME", "", 1);
    EXPECT_EQ(ravletConfigPathForInstance(0), "/.ravlet.conf");
    EXPECT_EQ(startupInstancesPath(), "/.ravlet-startup-instances");
}

TEST(InstancePaths, TrimStr) {
    EXPECT_EQ(trimStr(" \tv3\r"), "v3");
    EXPECT_EQ(trimStr("\r v3"), "\r v3");
    EXPECT_EQ(trimStr(" \t \t"), "");
    EXPECT_EQ(trimStr("a b\n\n"), "a b");
}

} // namespace
