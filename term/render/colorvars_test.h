#pragma once

// Test support (a header only, so the library takes nothing of it): a fixture that clears
// the environment variables colour detection reads and puts them back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace term {

/// Unsets the colour variables for one test and restores their old values afterwards.
class colorVariablesTest : public ::testing::Test {
 protected:
  static constexpr const char* names[] = {"CI",       "GOOGLE_CLOUD_SHELL", "COLORTERM",
                                          "TERM",     "TERM_PROGRAM",       "NO_COLOR",
                                          "CLICOLOR", "CLICOLOR_FORCE"};
  void SetUp() override {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(names[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace term
