/*
 * Turns the command line, the opening of the records and the end of the loop into printed text and
 * an exit status. answerArguments gets its texts ready-made and yields a status only when no run
 * is wanted. finish and reportEnd judge the same error and final model in the same order: loop
 * error, missing model, the model's own error, then done. A change to that order in one needs the
 * same change in the other, or the log contradicts the status. reportEnd comes second because it
 * records the status that finish returned.
 */
#include "orlavex/entry.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/sys.h"
#include "orlavex/process.h"

namespace orlavex {

namespace {

constexpr int kComplete = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The result is dropped on purpose: a closed or full output does not change the exit status.
void say(int fd, const std::string& text) { (void)base::writeAll(fd, text.data(), text.size()); }

}  // namespace

std::string usageText(const recordPaths& paths) {
  return "Usage: orlavex [--help | --version]\n"
         "\n"
         "Provisions this freshly installed Debian server in one run: a fixed plan of nine\n"
         "steps (needrestart, time zone, package upgrade, eza and unzip, Caddy, zsh with Oh My\n"
         "Zsh, Deno, Bun, clean-up). Run it as root from a terminal, with no argument: it\n"
         "changes the system it runs on.\n"
         "\n"
         "A run started again skips the commands that earlier runs finished, as recorded in\n"
         "  " + paths.stateDir + "/state   (remove it to run every step again)\n"
         "Every command and its output are logged to\n"
         "  " + paths.logFile + "\n"
         "\n"
         "  --help     show this help and exit\n"
         "  --version  show the version, the download endpoints, the installer pins and the\n"
         "             record paths, and exit\n"
         "\n"
         "See orlavex(8).\n";
}

std::string versionText(const std::string& version, const std::vector<step>& plan,
                        const settings& s, const recordPaths& paths) {
  std::string out = "orlavex " + version + "\n";
  out += "Caddy repository: " + s.caddyRepoEndpoint + "\n";
  // Walks the plan itself, so the pins shown are those of the commands it holds; get_if gives null
  // for a command of another kind, which is passed over.
  for (const auto& st : plan)
    for (const auto& c : st.cmds)
      if (const auto* run = std::get_if<installerRun>(&c))
        out += "installer " + run->url + "\n  sha256 " +
               (run->sha256.empty() ? std::string("(none: never runs)") : run->sha256) + "\n";
  out += "log file: " + paths.logFile + "\n";
  out += "state folder: " + paths.stateDir + "\n";
  return out;
}

std::optional<int> answerArguments(int argc, const char* const* argv, const std::string& answer,
                                   const std::string& usage) {
  // Also covers an argc of 0, so argv[1] is read only where an argument exists.
  if (argc <= 1) return std::nullopt;
  const std::string first = argv[1];
  // The count matters: "--help extra" is not help but an unexpected argument, answered with status
  // 2.
  if (argc == 2 && first == "--help") {
    say(STDOUT_FILENO, usage);
    return kComplete;
  }
  if (argc == 2 && first == "--version") {
    say(STDOUT_FILENO, answer);
    return kComplete;
  }
  // Nothing else is an option: an argument that is not understood must never start the plan.
  say(STDERR_FILENO, "orlavex: unexpected argument '" + first + "'\n\n" + usage);
  return kUsage;
}

std::unique_ptr<session> openRecords(const std::vector<step>& plan, const settings& s,
                                     const recordPaths& paths, const std::string& version,
                                     const std::string& listsLock) {
  auto opened = session::open(plan, s, paths, version, listsLock);
  if (opened.ok()) return std::move(*opened);
  say(STDERR_FILENO, "Error: " + opened.error().text() + "\n");
  return nullptr;
}

void reportEnd(const session& records, const std::optional<base::Error>& err, const model* final,
               int status) {
  std::string how;
  // A loop error wins even over a finished model, and the null test has to precede the branches
  // that dereference `final`.
  if (err) how = "error of the screen: " + err->text();
  else if (final == nullptr) how = "a fault inside the tool";
  else if (final->err) how = "failed: " + final->err->text();
  else if (final->done) how = "every step done";
  else how = "ended early, with a step still running";
  records.noteEnd(how + " (exit status " + std::to_string(status) + ")");
  // After the screen and the terminal's restore: plain lines below the final screen.
  say(STDERR_FILENO, records.failureReport());
}

bool startUp() {
  // Before anything else: which signals the administrator had ignored is read off the
  // dispositions the tool was started with.
  takeStartSignals();
  if (::geteuid() == 0) return true;
  // An array rather than a pointer, so that sizeof counts the text and its NUL, which the write
  // leaves off.
  static const char kRefusal[] = "This script must be run as root.\n";
  // The refusal is the whole answer: an output that cannot take it leaves nothing to add.
  (void)base::writeAll(STDOUT_FILENO, kRefusal, sizeof kRefusal - 1);
  return false;
}

int finish(const std::optional<base::Error>& err, const model* final, int endSignal) {
  if (err) {
    std::string line = "Error: " + err->text() + "\n";
    (void)base::writeAll(STDERR_FILENO, line.data(), line.size());
    return kFailed;
  }
  // The error is tested before done, so a model with both counts as failed.
  if (final == nullptr || final->err) return kFailed;
  if (final->done) return kComplete;
  // Any value but SIGTERM counts as SIGINT, including one that names no signal, so a run ended by
  // a key gets 128 + 2 = 130.
  return 128 + (endSignal == SIGTERM ? SIGTERM : SIGINT);
}

}  // namespace orlavex
