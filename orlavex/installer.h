#pragma once

#include <cstddef>
#include <string>

#include "base/sys.h"
#include "orlavex/plan.h"
#include "orlavex/process.h"

namespace orlavex {

/// The most bytes of an installer script that a verified run reads; a larger download
/// fails the run.
inline constexpr size_t kInstallerLimit = 16 * 1024 * 1024;

/// A new, empty, private (0600) file in `dir` that no name leads to: either never named
/// (O_TMPFILE) or, where the file system cannot do that, unlinked before this returns.
/// The descriptor, open for reading and writing and close-on-exec, is its only handle.
base::Result<base::Fd> openPrivateFile(const std::string& dir);

/// The named way of `openPrivateFile`, which it takes on file systems without O_TMPFILE: a
/// new private file in `dir` created exclusively under a fresh name, which is removed
/// before this returns while it still leads to that file.
base::Result<base::Fd> openNamedPrivateFile(const std::string& dir);

/// Downloads `run.url` with curl into a private file under $TMPDIR (or /tmp) that only the
/// tool holds, reads at most kInstallerLimit bytes of it into memory, checks their SHA-256
/// digest against `run.sha256`, and only on a match hands exactly those bytes to
/// `run.shell`: as the command string, or as a sealed in-memory file on standard input;
/// the error of the first of these that fails. curl's errors, a line with the size and
/// both digests, and the shell's output go to `outputFd` (-1: the null device).
base::Result<> runInstaller(const installerRun& run, int outputFd = -1);

}  // namespace orlavex
