#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_support {

/// A fixture (over `Base`, e.g. testing::TestWithParam<T>) whose tests are skipped unless
/// they run as the superuser: the tool refuses to run without superuser rights.
template <class Base = testing::Test>
class superuserTest : public Base {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tool refuses to run without superuser rights";
  }
};

}  // namespace testing_support
