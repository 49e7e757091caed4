/*
 * Turns a caught exception and the current call stack into text, and writes the message and the
 * trace to separate descriptors.
 */
#include "term/fault.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/sys.h"

namespace term {

std::string describeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string currentTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols allocates the pointers and their strings as one block, so a single free
  // releases everything; if it returns null, each frame is still listed, as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out = "trace of the failing thread:\n";
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

void reportFault(int outFd, int errFd, const std::string& description, const std::string& trace) {
  std::string msg = "Caught panic:\n\n" + description + "\n\nRestoring terminal...\n\n";
  // Nothing is left to tell of a report that cannot be written.
  (void)base::writeAll(outFd, msg.data(), msg.size());
  (void)base::writeAll(errFd, trace.data(), trace.size());
}

}  // namespace term
