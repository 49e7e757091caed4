#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/session.h"
#include "orlavex/settings.h"

namespace orlavex {

/// The usage text that --help prints, and a wrong argument prints on standard error.
std::string usageText(const recordPaths& paths);

/// What --version prints: the version, the plan's endpoints and installer pins (URL and
/// digest), and where the records are kept.
std::string versionText(const std::string& version, const std::vector<step>& plan,
                        const settings& s, const recordPaths& paths);

/// What the command line asks for before anything else happens: none for a run (no
/// argument); otherwise the answer is printed here, without root and without touching the
/// terminal, and the exit status is returned: 0 for --help and --version, 2 for anything
/// else (the usage on standard error).
std::optional<int> answerArguments(int argc, const char* const* argv, const std::string& answer,
                                   const std::string& usage);

/// Opens the run's records (after startUp): the session, or null after "Error: <text>" on
/// standard error, before the terminal is touched.
std::unique_ptr<session> openRecords(const std::vector<step>& plan, const settings& s,
                                     const recordPaths& paths, const std::string& version,
                                     const std::string& listsLock = kAptListsLock);

/// What the tool does after finish: ends the run's part of the log with how it ended (the
/// same `err` and `final` as finish got, and the status it gave) and, when a command
/// failed, prints on standard error which one, the last lines of its output and where the
/// log is.
void reportEnd(const session& records, const std::optional<base::Error>& err, const model* final,
               int status);

/// What the tool does before its loop: notes the signals it was started with (see
/// takeStartSignals), then checks the effective user. False, after the refusal line on
/// standard output, when that is not root.
bool startUp();

/// What the tool does after its loop: writes "Error: <text>" on standard error for a loop
/// error and returns the exit status: 0 only when every step succeeded (`final` done
/// without an error); 1 for a failed step, a caught fault (no final model) or a loop
/// error; 128 plus the signal for a run ended early (130 for q, ctrl+c and SIGINT, 143
/// for SIGTERM), as a shell reports a command ended by that signal.
int finish(const std::optional<base::Error>& err, const model* final, int endSignal);

}  // namespace orlavex
