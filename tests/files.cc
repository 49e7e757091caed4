/*
 * Whole-file reading and writing for tests, in binary mode so that bytes such as CR LF and NUL
 * pass through unchanged in both directions.
 */
#include "tests/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace testing_support
