// The error log in a file of the test's own, open for the object's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error_log.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace testenv {

class ScopedErrorLog {
  public:
    ScopedErrorLog() : path_(home() + "/error-" + std::to_string(counter_++) + ".log") {
        EXPECT_TRUE(openErrorLog(path_));
    }
    ~ScopedErrorLog() { closeErrorLog(); }
    ScopedErrorLog(const ScopedErrorLog&) = delete;
    ScopedErrorLog& operator=(const ScopedErrorLog&) = delete;
    std::string text() const { return readText(path_); }

  private:
    static inline int counter_ = 0;
    std::string path_;
};

} // namespace testenv
