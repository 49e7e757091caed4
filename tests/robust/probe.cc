// A stand-in that looks at how the tool started it, appends what it saw to a report, and
// then becomes the end-to-end stand-in of the same name (which records the run and
// sleeps or fails as the test asks). It is a compiled program, not a script, so that
// every descriptor it finds open was handed to it by the tool: no shell is in between
// to open a script of its own.
//
// Environment:
//   ROBUST_REPORT       the report every run is appended to (required)
//   ROBUST_NEXT_DIR     the folder of the stand-ins to become (required)
//   ROBUST_WWW          a folder that serves downloads instead of the compiled endpoint
//   ROBUST_ENDPOINT     the compiled endpoint that ROBUST_WWW replaces in curl's URL
//   ROBUST_FLOOD_MATCH  a pattern; a matching run writes ROBUST_FLOOD_BYTES (default
//                       1 GiB) of zeros to its standard output and exits 0
//   ROBUST_HOLD_MATCH   a pattern; a matching run leaves a background process that keeps
//                       its output open for ROBUST_HOLD_MS (default 1000) milliseconds,
//                       then writes a line to it
//   ROBUST_HOLD_FDS     "12" (default): the holder keeps both outputs; "2": only stderr
// A pattern is matched with fnmatch against the program's name and its arguments joined
// by single blanks.
//
// Report record: a line "probe" (or "holder"), then one "key value" line per fact, then
// "end". Values escape a backslash as \\ and a line feed as \n.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

#include "tests/robust/read_file.h"

namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void field(std::string& rec, const char* key, const std::string& value) {
  rec += key;
  rec += ' ';
  rec += escape(value);
  rec += '\n';
}

long long monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}


std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// The value of `key` ("SigBlk:") in /proc/self/status, without blanks.
std::string statusValue(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key);
  if (at == std::string::npos) return "?";
  at += key.size() + 1;
  size_t end = status.find('\n', at);
  std::string v = status.substr(at, end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

bool append(const std::string& path, const std::string& rec) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per record, so records of concurrent writers never interleave.
  bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  ::close(fd);
  return ok;
}

bool matches(const char* var, const std::string& line) {
  std::string pattern = env(var);
  return !pattern.empty() && ::fnmatch(pattern.c_str(), line.c_str(), 0) == 0;
}

// Descriptors first: nothing of the probe's own is open yet but the listing itself.
void describeDescriptors(std::string& rec) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    field(rec, "error", "opendir /proc/self/fd");
    return;
  }
  std::vector<int> fds;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  for (int fd : fds) {
    std::string target = linkTarget("/proc/self/fd/" + std::to_string(fd));
    field(rec, "fd", std::to_string(fd) + " " + target);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      field(rec, "fdfile",
            std::to_string(fd) + " " + mode + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_uid));
      std::string info = robust::readWholeFile(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
      field(rec, "fdpos", std::to_string(fd) + " " + statusValue("\n" + info, "pos:"));
      field(rec, "fdflags", std::to_string(fd) + " " + statusValue("\n" + info, "flags:"));
    }
  }
}

// Whether standard input is at its end, without taking anything a shell after us needs.
void describeInput(std::string& rec) {
  struct stat st;
  if (::fstat(0, &st) != 0) {
    field(rec, "stdin", "closed");
    return;
  }
  if (S_ISREG(st.st_mode)) {
    field(rec, "stdin", "file");
    std::string text;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(0, buf, sizeof buf, at)) > 0; at += n)
      text.append(buf, static_cast<size_t>(n));
    field(rec, "stdintext", text);
    return;
  }
  if (S_ISFIFO(st.st_mode)) {
    // A script fed through a pipe: take all of it, then hand the same bytes on to the
    // program this probe becomes, from a file of its own in place of the pipe.
    field(rec, "stdin", "pipe");
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    field(rec, "stdintext", text);
    int copy = ::memfd_create("stdin", 0);
    if (copy >= 0 && ::write(copy, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::lseek(copy, 0, SEEK_SET) == 0 && ::dup2(copy, 0) == 0) {
      ::close(copy);
    } else {
      field(rec, "error", "stdin copy");
    }
    return;
  }
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) {
    field(rec, "stdin", "blocked");
    return;
  }
  char c;
  ssize_t n = ::read(0, &c, 1);
  field(rec, "stdin", n == 0 ? "eof" : n > 0 ? "data" : "error");
}

void leaveHolder(const std::string& report) {
  long ms = std::atol(env("ROBUST_HOLD_MS").empty() ? "1000" : env("ROBUST_HOLD_MS").c_str());
  bool onlyStderr = env("ROBUST_HOLD_FDS") == "2";
  pid_t pid = ::fork();
  if (pid != 0) return;
  // The holder: no longer this run, only a process that keeps the output open.
  long long forked = monotonicNs();
  if (onlyStderr) ::close(1);
  ::close(0);
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  std::string rec = "holder\n";
  // It writes to what it kept once the hold is over, as a step left running does; had the
  // write met a pipe nobody reads, SIGPIPE would end it here and no record would follow.
  static const char kLate[] = "written after the hold\n";
  for (int fd = onlyStderr ? 2 : 1; fd <= 2; ++fd) {
    ssize_t n = ::write(fd, kLate, sizeof kLate - 1);
    field(rec, "wrote", std::to_string(fd) + " " + (n == sizeof kLate - 1 ? "ok" : std::strerror(errno)));
  }
  field(rec, "pid", std::to_string(::getpid()));
  field(rec, "start", std::to_string(forked));
  field(rec, "end", std::to_string(monotonicNs()));
  rec += "end\n";
  append(report, rec);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  long long start = monotonicNs();
  std::string rec = "probe\n";
  describeDescriptors(rec);

  std::string name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::string line = name;
  field(rec, "name", name);
  for (int i = 1; i < argc; ++i) {
    field(rec, "arg", argv[i]);
    line += ' ';
    line += argv[i];
  }
  field(rec, "start", std::to_string(start));
  field(rec, "pid", std::to_string(::getpid()));
  field(rec, "ppid", std::to_string(::getppid()));
  field(rec, "pgrp", std::to_string(::getpgrp()));
  field(rec, "sid", std::to_string(::getsid(0)));
  char cwd[4096];
  field(rec, "cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  std::string status = "\n" + robust::readWholeFile("/proc/self/status");
  field(rec, "sigblk", statusValue(status, "SigBlk:"));
  field(rec, "sigign", statusValue(status, "SigIgn:"));
  field(rec, "sigcgt", statusValue(status, "SigCgt:"));
  describeInput(rec);
  for (char** e = environ; *e != nullptr; ++e) field(rec, "env", *e);
  rec += "end\n";

  const std::string report = env("ROBUST_REPORT");
  const std::string next = env("ROBUST_NEXT_DIR");
  // Without both there is no safe stand-in to become: never fall through to a real tool.
  if (report.empty() || next.empty() || !append(report, rec)) {
    std::fprintf(stderr, "robust probe %s: ROBUST_REPORT or ROBUST_NEXT_DIR unusable\n",
                 name.c_str());
    return 125;
  }

  if (matches("ROBUST_FLOOD_MATCH", line)) {
    std::string bytes = env("ROBUST_FLOOD_BYTES");
    if (bytes.empty()) bytes = "1073741824";
    char* flood[] = {const_cast<char*>("head"), const_cast<char*>("-c"), bytes.data(),
                     const_cast<char*>("/dev/zero"), nullptr};
    ::execv("/usr/bin/head", flood);
    return 126;
  }
  if (matches("ROBUST_HOLD_MATCH", line)) leaveHolder(report);

  std::vector<std::string> args(argv, argv + argc);
  const std::string www = env("ROBUST_WWW");
  const std::string endpoint = env("ROBUST_ENDPOINT");
  if (name == "curl" && !www.empty() && !endpoint.empty()) {
    for (std::string& a : args)
      if (a.compare(0, endpoint.size(), endpoint) == 0)
        a = "file://" + www + a.substr(endpoint.size());
  }
  std::vector<char*> nextArgv;
  for (std::string& a : args) nextArgv.push_back(a.data());
  nextArgv.push_back(nullptr);
  std::string path = next + "/" + name;
  ::execv(path.c_str(), nextArgv.data());
  std::fprintf(stderr, "robust probe: exec %s: %s\n", path.c_str(), std::strerror(errno));
  return 127;
}
