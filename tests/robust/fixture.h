#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/files.h"
#include "tests/pty_session.h"
#include "tests/sequences.h"
#include "tests/tool_sandbox.h"

namespace robust {

/// The shared test support that every robustness test uses.
using testing_support::exitCode;
using testing_support::kEndSequences;
using testing_support::ptyOptions;
using testing_support::ptySession;
using testing_support::sameAttributes;
using testing_support::slurp;
using testing_support::spit;
using testing_support::termSignal;

/// The test variant of the tool: downloads from the fixture tree; ORLAVEX_TEST_FAULT in
/// its environment plants a fault, and ORLAVEX_TEST_*_SHA256 set its digests.
std::string toolBinary();
/// The environment entry that gives one installer a malformed digest setting: "empty"
/// (Oh My Zsh), "short" (Deno) or "nothex" (Bun).
std::string malformedDigestSetting(const std::string& which);
/// The copied end-to-end fixtures: bin/ (the stand-ins), standin.sh and www/.
std::string fixtureRoot();
/// The folder of probes, one per program the plan runs; the tool's whole PATH.
std::string probeDir();
/// The endpoint compiled into the variants: "file://" and the fixture www folder.
std::string endpoint();
/// Whether the binaries carry a sanitizer, which changes their memory and speed.
bool sanitized();
/// Whether that sanitizer is the thread sanitizer, whose runtime needs the address space
/// laid out as it expects it.
bool threadSanitized();
/// How many times each case of the matrix runs: ROBUST_RUNS, default 5.
int runs();

/// "apt update -y", a command of step 4 ("Installing Caddy").
extern const std::vector<std::string> kAptUpdate;
/// Extra environment that holds a run in `kAptUpdate`: its stand-in sleeps 30 seconds.
extern const std::vector<std::string> kHoldInAptUpdate;

/// What a probe saw in one run of a program the tool started, or what a holder left.
struct probeRecord {
  std::string kind;  // "probe" or "holder"
  std::vector<std::pair<std::string, std::string>> fields;

  /// The first value of `key`, or empty.
  std::string get(const std::string& key) const;
  /// Every value of `key`, in order.
  std::vector<std::string> all(const std::string& key) const;
  /// A number field.
  long long number(const std::string& key) const;
  /// The program's name and arguments.
  std::vector<std::string> commandLine() const;
  /// Open descriptors and what they refer to.
  std::vector<std::pair<int, std::string>> descriptors() const;
  /// The whole record as text, for failure messages.
  std::string describe() const;
};

/// Parses a probe report; nothing when it holds a broken record.
std::optional<std::vector<probeRecord>> parseReport(const std::string& text);

/// A scratch folder of one run: the tool's working directory and TMPDIR, holding the
/// stand-ins' log and the probes' report; removed when the test ends.
class sandbox : public testing_support::toolSandbox {
 public:
  /// Creates a new, empty folder under TMPDIR (or /tmp).
  sandbox() : toolSandbox("orlavex-robust-") {}

  /// The probes' report in it.
  std::string reportPath() const { return dir() + "/report"; }
  /// A served tree for downloads in place of the fixture tree, when ROBUST_WWW names it.
  std::string wwwDir() const { return dir() + "/www"; }

  /// The tool's whole environment: PATH the probes alone, TERM, TMPDIR and HOME this
  /// folder, the stand-ins' settings, the sanitizers' options; then `extra`
  /// ("NAME=value"), each replacing a variable of the same name.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  /// A launch of `binary` here with `extra` in its environment.
  ptyOptions launchOf(const std::string& binary, const std::vector<std::string>& extra = {}) const;

  /// The probe records so far (probes and holders); nothing when the report is broken.
  std::optional<std::vector<probeRecord>> records() const;
  /// The probe records only, in start order.
  std::vector<probeRecord> probes() const;
  /// Names of the fields the installer fixtures logged ("installer:deno", ...).
  std::vector<std::string> installersRun() const;
};

/// Waits, reading the terminal, until a probe whose command line starts with `prefix`
/// (or, when `exact`, is `prefix`) has run; false on timeout.
bool waitForProbe(ptySession& s, const sandbox& box, const std::vector<std::string>& prefix,
                  std::chrono::milliseconds timeout, bool exact = false);

/// The output with every CR LF turned into LF.
std::string withoutCarriageReturns(std::string out);

}  // namespace robust
