/*
 * Turns the exception being handled into an error and a stack trace, and words the report for the
 * user.
 */
#include "term/loop/fault.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>


namespace term {

std::string describeException(std::exception_ptr e) {
  try {
    // Rethrowing gives access to the exception's type; e must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

base::Error faultError() {
  return base::Error(base::errorKind::fault, 0, describeException(std::current_exception()));
}

std::string currentTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come in one allocated block, so a single free releases them all; if it is null, each
  // frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out = "trace of the failing thread:\n";
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

std::string faultReport(const std::string& description) {
  return "Caught panic:\n\n" + description + "\n\nRestoring terminal...\n\n";
}

}  // namespace term
