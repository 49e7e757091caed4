// Pictures the tool's screen for the documentation: runs the test variant of the real
// program in a pseudo-terminal against the stand-in programs (nothing of the server's
// runs), feeds everything it wrote into the terminal emulator of the end-to-end tests, and
// writes the final screen as SVG.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sys.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/pty_session.h"
#include "tests/shots/capture.h"
#include "tests/shots/svg.h"

namespace {

using namespace std::chrono_literals;

const char kUsage[] =
    "usage: screenshot [--fail PATTERN [--status N] | --quit] [--cols N] [--rows N]\n"
    "                  [--out FILE]\n"
    "  --fail PATTERN  the stand-in whose command line matches PATTERN (a shell case\n"
    "                  pattern, e.g. \"apt update -y\") fails: the failure screen\n"
    "  --status N      that command's exit status (1 to 255, default 1)\n"
    "  --quit          q is pressed while the first command runs: the screen left by a quit\n"
    "  --cols N, --rows N  the terminal's size (default 80 by 24)\n"
    "  --out FILE      where the SVG goes (default standard output)\n";

// The defaults describe a plain run that succeeds. failStatus has an effect only when failMatch is
// set, and "-" is the name writeFile() takes for standard output.
struct options {
  std::string failMatch;
  int failStatus = 1;
  bool quit = false;
  unsigned short cols = 80, rows = 24;
  std::string out = "-";
};

// Accepts text only if strtol consumes all of it, so "12x" is refused. Empty text needs its own
// test, because the end pointer then stands on the terminating zero as after a good number. A
// value too large for long is clamped to the type's limit, which the range check refuses for the
// ranges used here.
base::Result<int> number(const std::string& flag, const char* text, int low, int high) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < low || v > high)
    return base::Error(flag + " takes a number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not \"" + text + "\"");
  return static_cast<int>(v);
}

// Reads the options from left to right, a repeated one overriding the earlier. An option that
// takes a value consumes the next argument whatever it looks like, so "--fail --quit" sets the
// pattern to "--quit".
base::Result<options> parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--quit") {
      o.quit = true;
      continue;
    }
    // Unknown names are refused before a value is looked for, so that a mistyped last option is
    // not reported as lacking one.
    if (flag != "--fail" && flag != "--status" && flag != "--cols" && flag != "--rows" &&
        flag != "--out")
      return base::Error("unknown option \"" + flag + "\"");
    if (i + 1 >= argc) return base::Error(flag + " needs a value");
    const char* value = argv[++i];
    if (flag == "--fail") {
      o.failMatch = value;
      if (o.failMatch.empty()) return base::Error("--fail needs a pattern");
    } else if (flag == "--out") {
      o.out = value;
      if (o.out.empty()) return base::Error("--out needs a file name");
    } else {
      // The upper limit of 1000 keeps the casts to unsigned short below from losing anything.
      auto n = flag == "--status" ? number(flag, value, 1, 255) : number(flag, value, 1, 1000);
      if (!n.ok()) return n.error();
      if (flag == "--status") o.failStatus = *n;
      if (flag == "--cols") o.cols = static_cast<unsigned short>(*n);
      if (flag == "--rows") o.rows = static_cast<unsigned short>(*n);
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (o.quit && !o.failMatch.empty())
    return base::Error("--quit and --fail exclude each other: the run ends at its first command");
  return o;
}

// Everything the tool wrote, once it has ended with the exit status the scenario calls
// for; a picture of any other ending would show the wrong screen.
base::Result<std::string> runTool(const options& o) {
  // Declared outside the branches so that it outlives the session started in it.
  e2e::sandbox box;
  e2e::toolRun run;
  run.cols = o.cols;
  run.rows = o.rows;
  int wanted = 0;
  std::optional<int> status;
  std::string output;
  if (o.quit) {
    // The first command sleeps longer than the quit takes; the tool neither waits for it
    // nor stops it, so it ends by itself after that.
    run.env = {"E2E_SLEEP_MATCH=sed -i s/*", "E2E_SLEEP_SECONDS=10"};
    testing_support::ptySession s(e2e::ptyFor(box, run));
    // The key may only be typed once the first step shows; sent earlier, it would not picture a
    // quit during a running command.
    if (!s.waitFor("Configuring needrestart", 10s))
      return base::Error("the first step never showed within 10 s; the tool wrote:\n" +
                         s.output());
    s.type("q");
    status = s.wait(10s);
    // Taken after the wait, so that it includes what the tool writes while it ends.
    output = s.output();
  } else {
    if (!o.failMatch.empty()) {
      run.env = {"E2E_FAIL_MATCH=" + o.failMatch,
                 "E2E_FAIL_STATUS=" + std::to_string(o.failStatus)};
      wanted = 1;
    }
    e2e::finishedRun r = e2e::runToEnd(box, run, 60s);
    status = r.status;
    output = r.output;
  }
  if (!status) return base::Error("the tool did not end in time; it wrote:\n" + output);
  const int code = testing_support::exitCode(*status);
  if (code != wanted) {
    // A negative code is taken to mean that a signal ended the tool.
    std::string how = code >= 0 ? "with status " + std::to_string(code)
                                : "by signal " + std::to_string(testing_support::termSignal(*status));
    // A pattern that matches nothing makes no command fail, so the tool may well end with 0 where
    // 1 is wanted; hence the hint.
    std::string why = wanted == 1 ? " (did the pattern match no command?)" : "";
    return base::Error("the tool ended " + how + ", not " + std::to_string(wanted) + why +
                       "; it wrote:\n" + output);
  }
  return output;
}

// Replaces `path` only once the whole document is written, so that a failed run leaves
// the picture that was there.
base::Result<> writeFile(const std::string& path, const std::string& text) {
  // Standard output cannot be swapped in by a rename, so it is written directly, and a failure may
  // leave part of the document there.
  if (path == "-") {
    if (auto r = base::writeAll(STDOUT_FILENO, text.data(), text.size()); !r.ok())
      return base::Error::wrap("writing standard output", r.error());
    return {};
  }
  // The temporary file sits beside the target, "a.svg.tmp" for "a.svg", because a rename cannot
  // cross file systems. O_TRUNC clears one left by an earlier run.
  const std::string temporary = path + ".tmp";
  base::Fd fd(base::retryEintr(
      [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
  if (!fd.valid()) return base::Error::wrap("creating " + temporary, base::Error::fromErrno(errno));
  if (auto r = base::writeAll(fd.get(), text.data(), text.size()); !r.ok()) {
    base::Error e = base::Error::wrap("writing " + temporary, r.error());
    ::unlink(temporary.c_str());
    return e;
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    base::Error e =
        base::Error::wrap("renaming " + temporary + " to " + path, base::Error::fromErrno(errno));
    ::unlink(temporary.c_str());
    return e;
  }
  return {};
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "screenshot: %s\n", text.c_str());
  return 1;
}

}  // namespace

// Exits with 0 once the picture is written or the help shown, 1 when the run or the writing fails,
// and 2 for bad options.
int main(int argc, char** argv) {
  // Help is looked for ahead of parsing and of the root check, so it works for any user and beside
  // invalid options.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto o = parse(argc, argv);
  if (!o.ok()) {
    std::fprintf(stderr, "screenshot: %s\n%s", o.error().text().c_str(), kUsage);
    return 2;
  }
  if (::geteuid() != 0)
    return fail(
        "needs root: the tool it pictures refuses to start without superuser rights. Run it "
        "with sudo, or as root of a user namespace of its own: "
        "unshare --user --map-root-user screenshot ... (it runs only stand-in programs "
        "either way)");

  auto output = runTool(*o);
  if (!output.ok()) return fail(output.error().text());

  // The emulator gets the same size as the terminal the tool ran in; with another, line wraps and
  // cursor moves would land elsewhere.
  e2e::screen scr(o->rows, o->cols);
  scr.feed(*output);
  auto span = shots::occupiedRows(scr);
  if (!span) return fail("the tool left nothing on the screen");
  const std::string svg = shots::svgOf(shots::gridOf(scr, span->first, span->second));
  if (auto st = writeFile(o->out, svg); !st.ok()) return fail(st.error().text());
  // The summary goes to standard error and counts rows from 1, so a span of 0 to 9 reads as rows 1
  // to 10.
  if (o->out != "-")
    std::fprintf(stderr, "screenshot: wrote %s: rows %d to %d of %dx%d, %zu bytes\n",
                 o->out.c_str(), span->first + 1, span->second + 1, o->cols, o->rows,
                 svg.size());
  return 0;
}
