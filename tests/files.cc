/*
 * Helpers that read and write whole files in binary mode, so that bytes pass through unchanged,
 * and take a digest from an external command.
 */
#include "tests/files.h"

#include <cstdio>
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

std::string sha256sum(const std::string& path) {
  std::string cmd = "/usr/bin/sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  // The digest comes first on the output line, so 64 bytes hold all of it; no output gives an
  // empty string.
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

}  // namespace testing_support
