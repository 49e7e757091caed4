#pragma once

#include <string>
#include <vector>

namespace testing_support {

/// A scratch folder of one run of the tool: its working directory and TMPDIR, holding the
/// stand-ins' log and the tool's temporary files; removed with its contents when the test
/// ends.
class toolSandbox {
 public:
  /// Creates a new, empty folder under TMPDIR (or /tmp), named `prefix` and six random
  /// characters; aborts the test program when it cannot.
  explicit toolSandbox(const std::string& prefix);
  ~toolSandbox();
  toolSandbox(const toolSandbox&) = delete;
  toolSandbox& operator=(const toolSandbox&) = delete;

  /// The folder's path.
  const std::string& dir() const { return dir_; }
  /// The stand-ins' log in it.
  std::string logPath() const { return dir_ + "/log"; }
  /// Names of the tool's installer temporary files still in this folder.
  std::vector<std::string> leftovers() const;

 private:
  std::string dir_;
};

}  // namespace testing_support
