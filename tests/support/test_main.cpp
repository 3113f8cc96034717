#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/support/test_child.h"
#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    // Started as a child by a test (a stand-in for a further window): do what it
    // asks and never run the tests.
    if (const int code = testchild::runIfChild(argc, argv); code >= 0) return code;
    testenv::setUp();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
