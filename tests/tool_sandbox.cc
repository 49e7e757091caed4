/*
 * Ties a uniquely named scratch directory to an object's lifetime and lists matching entries
 * directly inside it, not in subfolders.
 */
#include "tests/tool_sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace testing_support {

toolSandbox::toolSandbox(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  dir_ = buf.data();
}

toolSandbox::~toolSandbox() {
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> toolSandbox::leftovers() const {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("orlavex-installer-")) out.push_back(name);
  }
  return out;
}

}  // namespace testing_support
