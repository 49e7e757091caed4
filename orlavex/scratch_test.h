#pragma once

// Test support for the program's own tests (a header only, so no product library takes it
// in): a scratch directory per test, and the process state that the tests change put back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orlavex::testing_scratch {

/// The whole content of the file at `path`, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Writes `text` to `path` and gives it `mode`.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

/// A fixture with a scratch directory of its own under /tmp; PATH, TMPDIR, the working
/// directory and the environment pointer are put back afterwards, whatever the test changed.
class scratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlavex-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"PATH", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    savedPath_ = saved_.front().second;
    savedCwd_ = std::filesystem::current_path();
    savedEnviron_ = environ;
  }
  void TearDown() override {
    environ = savedEnviron_;
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::current_path(savedCwd_);
    std::filesystem::remove_all(dir_);
  }

  /// The path of `name` in the scratch directory.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  /// Whether `name` exists in the scratch directory.
  bool exists(const std::string& name) const { return std::filesystem::exists(at(name)); }
  /// A shell script at `name` in the scratch directory.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = at(name);
    writeFile(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }

  std::string dir_;
  /// PATH and the environment pointer as they were before the test.
  std::optional<std::string> savedPath_;
  char** savedEnviron_ = nullptr;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path savedCwd_;
};

}  // namespace orlavex::testing_scratch
