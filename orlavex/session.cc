#include "orlavex/session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "orlavex/installer.h"
#include "orlavex/process.h"

namespace orlavex {

namespace {

// The most lines of a failed command's output shown after the screen, and the widest.
constexpr size_t kShownLines = 15;
constexpr size_t kShownWidth = 400;

// How long a command waits for apt's package lists that another apt is updating (apt-daily
// in the first minutes of a cloud server), and how often it looks: as long as apt itself
// is told to wait for dpkg's locks.
constexpr std::chrono::seconds kListsWait{600};
constexpr std::chrono::seconds kListsLook{1};

std::string place(size_t step, size_t command) {
  return "[" + std::to_string(step) + "." + std::to_string(command) + "]";
}

std::string now() { return localTimeText(std::time(nullptr)); }

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return buf;
}

std::string shown(const std::string& line) {
  std::string text = printable(line);
  if (text.size() > kShownWidth) {
    // Cut at a character's start, not inside one.
    size_t cut = kShownWidth;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  return text;
}

}  // namespace

std::string commandText(const stepCommand& c) {
  if (const auto* args = std::get_if<argv>(&c)) return quoteArgs(*args);
  const auto& run = std::get<installerRun>(c);
  return "installer " + quoteArgs({run.url}) + " sha256:" + quoteArgs({run.sha256});
}

base::Result<std::unique_ptr<session>> session::open(const std::vector<step>& plan,
                                                     const settings& s,
                                                     const recordPaths& paths,
                                                     const std::string& version,
                                                     std::string listsLock) {
  std::vector<std::string> keys;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < plan.size(); ++i) {
    offsets.push_back(keys.size());
    for (size_t j = 0; j < plan[i].cmds.size(); ++j)
      keys.push_back(journal::recordLine(i + 1, j + 1, commandText(plan[i].cmds[j])));
  }
  const size_t total = keys.size();
  base::Result<journal> state = journal::open(paths.stateDir, std::move(keys));
  if (!state.ok()) return state.error();
  base::Result<runLog> log = runLog::open(paths.logFile);
  if (!log.ok()) return log.error();

  std::string header = "==== orlavex " + version + ": run started " + now() + ", process " +
                       std::to_string(::getpid()) + "\n";
  header += "==== endpoints: caddy " + s.caddyRepoEndpoint + ", ohmyzsh " +
            s.ohMyZshInstallerEndpoint + ", deno " + s.denoInstallerEndpoint + ", bun " +
            s.bunInstallerEndpoint + "\n";
  header += "==== digests: ohmyzsh " + s.ohMyZshInstallerSha256 + ", deno " +
            s.denoInstallerSha256 + ", bun " + s.bunInstallerSha256 + "\n";
  header += "==== state: " + state->path() + ": " + std::to_string(state->firstToRun()) + " of " +
            std::to_string(total) + " commands done in earlier runs\n";
  header += "==== commands also get: " + unattendedSummary() + "\n";
  // What this run skips, said once, before anything runs.
  for (size_t i = 0, at = 0; i < plan.size(); ++i)
    for (size_t j = 0; j < plan[i].cmds.size() && at < state->firstToRun(); ++j, ++at)
      header += "---- " + place(i + 1, j + 1) + " done in an earlier run: " +
                commandText(plan[i].cmds[j]) + "\n";
  log->append(header);
  return std::unique_ptr<session>(new session(plan, std::move(*log), std::move(*state),
                                              std::move(offsets), std::move(listsLock)));
}

int64_t session::stepsDone() const {
  int64_t done = 0;
  for (size_t i = 0; i < plan_.size(); ++i) {
    if (offsets_[i] + plan_[i].cmds.size() > state_.firstToRun()) break;
    ++done;
  }
  return done;
}

stepDoneMsg session::perform(int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= plan_.size()) return {};
  const auto i = static_cast<size_t>(index);
  const step& s = plan_[i];
  for (size_t j = 0; j < s.cmds.size(); ++j) {
    const size_t at = offsets_[i] + j;
    const std::string where = place(i + 1, j + 1);
    const std::string text = commandText(s.cmds[j]);
    if (at < state_.firstToRun()) continue;  // logged as done when the run started
    waitForAptLists(where);
    log_.append("---- " + where + " start " + now() + ": " + text + "\n");
    const off_t from = log_.end();
    const auto started = std::chrono::steady_clock::now();
    base::Result<> r = runCommand(s.cmds[j], log_.fd());
    const off_t to = log_.end();
    const std::string took = seconds(std::chrono::steady_clock::now() - started);
    if (r.ok()) {
      log_.append("---- " + where + " end after " + took + " s: exit status 0\n");
      r = state_.record(at);
      if (!r.ok()) log_.append("---- " + where + " not recorded: " + r.error().text() + "\n");
    } else {
      log_.append("---- " + where + " end after " + took + " s: " + r.error().text() + "\n");
    }
    if (!r.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = failure{i + 1, j + 1, s.name, text, r.error().text(),
                        log_.lastLines(from, to, kShownLines)};
      return stepDoneMsg{base::Error::wrap(s.name, r.error())};
    }
  }
  return {};
}

// apt waits for dpkg's locks when told to (the environment commands get), but `apt update`
// fails at once on the lock of its lists: that one is waited for here, before the command
// starts, the spinner turning meanwhile. When the wait gives up the command runs anyway,
// and apt says why it failed.
void session::waitForAptLists(const std::string& where) const {
  (void)waitForLock(listsLock_, kListsLook, kListsWait, [&](pid_t holder) {
    log_.append("---- " + where + " waiting up to " + std::to_string(kListsWait.count()) +
                " s: " + listsLock_ + " is locked by " +
                (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
                "\n");
  });
}

term::Cmd session::stepCommand(int64_t index) {
  return [this, index]() -> term::Msg { return perform(index); };
}

std::string session::failureReport() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_) return {};
  const failure& f = *failed_;
  std::string out = "Failed: step " + std::to_string(f.step) + " \"" + f.name + "\", command " +
                    std::to_string(f.command) + ": " + shown(f.text) + " (" + shown(f.cause) + ")\n";
  if (f.lastLines.empty()) {
    out += "It wrote nothing (the log: " + log_.path() + ")\n";
    return out;
  }
  out += "Last lines of its output (the whole log: " + log_.path() + "):\n";
  for (const auto& line : f.lastLines) out += "  " + shown(line) + "\n";
  return out;
}

void session::noteEnd(const std::string& how) const {
  log_.append("==== run ended " + now() + ": " + how + "\n");
}

}  // namespace orlavex
