#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// While it lives, a death test runs its statement in a new process of the
// test program (GoogleTest's "threadsafe" style re-runs only the current test
// there) instead of a fork of this one. The statement then sees the state of
// process start, not what the tests before it left in this process: a library
// loaded for good, a table made once.
class FreshProcessDeathTests {
 public:
  FreshProcessDeathTests() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, style_); }
  FreshProcessDeathTests(const FreshProcessDeathTests&) = delete;
  FreshProcessDeathTests& operator=(const FreshProcessDeathTests&) = delete;

 private:
  std::string style_;
};

}  // namespace testing_support
