/*
 * Gives the end-to-end tests three interchangeable terminals behind one interface: libvterm in
 * this process, a tmux server reached through two fifos, and a node driver reached through two
 * pipes. Bytes go in through feed, and what the terminal answers collects until takeAnswers
 * empties it, so an answer is handed out once. The two terminals outside the process make feed
 * wait for a reply that comes after the bytes: a status answer from tmux, an ok line from the
 * driver. When either cannot start, its constructor leaves ok() false and the factory function
 * returns null.
 */
#include "tests/e2e/emulators.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "tests/e2e/screen.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> trimmed(std::vector<std::string> rows) {
  // For a row of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the erase empties
  // the row. Empty rows between others stay, which keeps the row numbers right.
  for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// With an empty name the bytes go straight to the screen, and held_ and answered_ stay empty. With
// a name, feed splits the bytes at each name query and puts this name in the answers.
class libvterm final : public emulator {
 public:
  libvterm(int rows, int cols, bool reflow, std::string name)
      : screen_(rows, cols, reflow), name_(std::move(name)) {}
  void feed(std::string_view bytes) override {
    if (name_.empty()) return screen_.feed(bytes);
    // The name's answer goes between the answers to what came before the query and after.
    static constexpr std::string_view kNameQuery = "\x1b[>0q";
    std::string data = std::exchange(held_, {});
    data.append(bytes);
    size_t from = 0;
    for (size_t at; (at = data.find(kNameQuery, from)) != std::string::npos;) {
      // The screen gets the query too; whatever it answers to it by name is taken out before the
      // chosen name is added.
      screen_.feed(std::string_view(data).substr(from, at + kNameQuery.size() - from));
      answered_ += withoutName(screen_.takeAnswers()) + "\x1bP>|" + name_ + "\x1b\\";
      from = at + kNameQuery.size();
    }
    // A query cut off by the end of the feed is whole in the next.
    size_t keep = std::min(data.size() - from, kNameQuery.size() - 1);
    // Looks for the longest tail that could begin the query, at most 4 of its 5 bytes. With
    // "ab\x1b[>" left, 4 bytes do not match but 3 do, so "ab" is fed now and the rest waits in
    // held_.
    while (keep > 0 && !kNameQuery.starts_with(std::string_view(data).substr(data.size() - keep)))
      --keep;
    screen_.feed(std::string_view(data).substr(from, data.size() - from - keep));
    held_ = data.substr(data.size() - keep);
  }
  void resize(int rows, int cols) override { screen_.resize(rows, cols); }
  std::string takeAnswers() override {
    std::string own = screen_.takeAnswers();
    // answered_ was collected at earlier queries, so it goes before what the screen has answered
    // since.
    return std::exchange(answered_, {}) + (name_.empty() ? own : withoutName(own));
  }
  std::vector<std::string> screenRows() override { return trimmed(screen_.rows()); }
  // libvterm 0.3 answers the name query itself, as libvterm: another terminal's part
  // gives another name in its place.
  static std::string withoutName(std::string answers) {
    for (size_t at; (at = answers.find("\x1bP>|")) != std::string::npos;) {
      // A name without its terminator is cut to the end of the string; otherwise end + 2 takes the
      // terminator's two bytes along.
      const size_t end = answers.find("\x1b\\", at);
      answers.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    return answers;
  }
  std::vector<std::string> everything() override { return screenRows(); }
  int cursorRow() override { return screen_.cursorRow(); }
  bool keepsHistory() const override { return false; }

 private:
  screen screen_;
  std::string name_, held_, answered_;
};

// How much of `bytes` ends where another sequence may begin: an escape sequence or a
// UTF-8 character that is not whole yet is left for the next feed, as a marker written
// into its middle would end it early.
size_t wholePrefix(std::string_view bytes) {
  size_t cut = bytes.size();
  // The last escape byte decides: "ab\x1b[3" is cut to 2 bytes, and once "1m" has joined them all
  // of "ab\x1b[31m" passes.
  const size_t esc = bytes.rfind('\x1b');
  if (esc != std::string_view::npos) {
    std::string_view seq = bytes.substr(esc + 1);
    bool whole = false;
    if (seq.empty()) {
      whole = false;
    } else if (seq[0] == '[') {
      // Starts after the '[', which itself lies in the range of final bytes and would end the
      // sequence at once.
      for (size_t i = 1; i < seq.size() && !whole; ++i)
        whole = seq[i] >= 0x40 && seq[i] <= 0x7e;
    } else if (seq[0] == ']' || seq[0] == 'P') {
      whole = seq.find('\a') != std::string_view::npos ||
              seq.find("\x1b\\") != std::string_view::npos;
    } else {
      whole = true;
    }
    if (!whole) cut = esc;
  }
  // A UTF-8 lead byte near the end whose character is not complete.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    // Counts back from cut, so it also covers text before an escape that was held back. In
    // "\xe2\x9c" the second byte is a continuation and the first a lead that needs 3, so both
    // wait. A whole 4-byte character shows three continuation bytes and the loop ends without a
    // cut.
    const auto c = static_cast<unsigned char>(bytes[cut - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (need > back) cut -= back;
    break;
  }
  return cut;
}

// A tmux server of its own whose one pane, its terminal raw, copies a fifo to the screen
// and what tmux types into the pane (the answers) to another fifo. After each feed a
// status query (CSI 5 n) goes the same way; its answer (CSI 0 n) shows that tmux has
// taken in everything before it, and is not passed on.
class tmuxRelay final : public emulator {
 public:
  // An early return leaves ok_ false and what was made so far in the fields, for the destructor to
  // release. The methods that use server_ do not check it, so they may be called only when ok()
  // holds.
  tmuxRelay(int rows, int cols) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orlavex-tmux-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return;
    dir_ = templ;
    const std::string in = dir_ + "/in", answers = dir_ + "/answers";
    if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(answers.c_str(), 0600) != 0) return;
    // Opened read-write, neither end waits for the other.
    in_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    // Non-blocking, so that draining the fifo in synced stops when it is empty instead of waiting.
    answers_ = ::open(answers.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (in_ < 0 || answers_ < 0) return;
    // Raw mode passes answers on without waiting for a newline, and without echo they do not show
    // on the screen. A shell without job control gives a background command /dev/null as its
    // input, so descriptor 3 keeps the pane's input for the first cat. The second cat replaces the
    // shell and keeps the pane open.
    const std::string pane = "stty raw -echo -ixon && exec 3<&0 && { cat <&3 >" + quoted(answers) +
                             " & } && exec cat " + quoted(in);
    // tmuxServer takes the columns first, the emulator methods the rows.
    server_.emplace(pane, cols, rows);
    // This first query also waits for the pane's commands to start: its bytes rest in the fifo
    // until cat opens it.
    ok_ = server_->ok() && synced();
  }
  ~tmuxRelay() override {
    // The server is told to end before the fifos its pane uses are closed and removed.
    server_.reset();
    if (in_ >= 0) ::close(in_);
    if (answers_ >= 0) ::close(answers_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }

  void feed(std::string_view bytes) override {
    held_.append(bytes);
    const size_t whole = wholePrefix(held_);
    if (whole == 0) return;
    writeAll(std::string_view(held_).substr(0, whole));
    held_.erase(0, whole);
    synced();
  }
  void resize(int rows, int cols) override { server_->resize(cols, rows); }
  std::string takeAnswers() override { return std::exchange(answered_, {}); }
  std::vector<std::string> screenRows() override { return trimmed(server_->capture(false)); }
  std::vector<std::string> everything() override { return trimmed(server_->capture(true)); }
  int cursorRow() override {
    // A failed command gives "", which atoi turns into row 0.
    return std::atoi(server_->output("display-message -p '#{cursor_y}'").c_str());
  }
  bool keepsHistory() const override { return true; }

 private:
  void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // The fifo can take fewer bytes than offered, so the loop goes on with the rest; when it is
      // full, the call blocks until the pane reads.
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) std::abort();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Writes the status query and reads the answers up to its own; false after 5 s.
  bool synced() {
    static constexpr std::string_view kQuery = "\x1b[5n", kAnswer = "\x1b[0n";
    writeAll(kQuery);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      // The short wait lets the deadline be checked even when nothing arrives.
      pollfd p{answers_, POLLIN, 0};
      ::poll(&p, 1, 10);
      char buf[512];
      ssize_t n;
      while ((n = ::read(answers_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      const size_t at = got.find(kAnswer);
      if (at != std::string::npos) {
        // Only the status answer is left out: "\x1b[3;1R\x1b[0n" adds "\x1b[3;1R" to answered_.
        answered_ += got.substr(0, at) + got.substr(at + kAnswer.size());
        return true;
      }
    }
    answered_ += got;
    return false;
  }

  std::string dir_;
  std::optional<tmuxServer> server_;
  int in_ = -1, answers_ = -1;
  bool ok_ = false;
  std::string held_, answered_;
};

#ifdef E2E_XTERM
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each turn packs up to 3 bytes into 24 bits and writes 4 digits, with '=' for a missing byte:
  // "Hi" is 0x486900, digits 18, 6 and 36, so "SGk=".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) continue;  // the padding
    // bits counts the low bits of v not yet written, 12 at most, so older ones may shift out of
    // the top. "SGk=" gives 'H' after 12 bits and 'i' after 18; the 2 left over are dropped.
    v = (v << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// node running the driver (tests/e2e/xterm/driver.js): one message a line each way, each
// answered once the terminal has handled it, its answers to queries before that.
class xtermjs final : public emulator {
 public:
  xtermjs(int rows, int cols) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the driver. If it held a copy of
    // the writing end of its own input, it would not see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const char* argv[] = {E2E_NODE, E2E_XTERM_DRIVER, E2E_XTERM_DIR, E2E_XTERM_UNICODE11, nullptr};
    const int spawned =
        ::posix_spawn(&pid_, E2E_NODE, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result is looked at, so that the destructor closes both after a failed
    // spawn too.
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) {
      // A failed posix_spawn leaves the pid unspecified; -1 keeps the destructor from signalling
      // some other process.
      pid_ = -1;
      return;
    }
    // The driver's messages give columns before rows.
    ok_ = ask("new " + std::to_string(cols) + " " + std::to_string(rows));
  }
  ~xtermjs() override {
    if (to_ >= 0) ::close(to_);  // end of input ends the driver
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }

  void feed(std::string_view bytes) override {
    // In base64 a newline among the bytes cannot end the message early.
    if (!ask("feed " + base64(bytes))) std::abort();
  }
  void resize(int rows, int cols) override {
    if (!ask("resize " + std::to_string(cols) + " " + std::to_string(rows))) std::abort();
  }
  std::string takeAnswers() override { return std::exchange(answered_, {}); }
  std::vector<std::string> screenRows() override {
    dumped d = dump();
    // The dump holds the history and then the screen, which begins at baseY: of 30 lines with
    // baseY 6, rows 6 to 29 are the screen. The min keeps the iterator in range when fewer lines
    // arrived.
    const auto top = static_cast<std::ptrdiff_t>(std::min(d.lines.size(), d.baseY));
    std::vector<std::string> rows(d.lines.begin() + top, d.lines.end());
    return trimmed(std::move(rows));
  }
  std::vector<std::string> everything() override { return trimmed(dump().lines); }
  int cursorRow() override { return static_cast<int>(dump().cursorY); }
  bool keepsHistory() const override { return true; }

 private:
  struct dumped {
    size_t cursorY = 0, baseY = 0;
    std::vector<std::string> lines;
  };

  bool send(const std::string& message) {
    const std::string line = message + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The driver's next line, after its answers, which are kept; "" after 10 s or its end.
  std::string next() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // One read may bring several lines or part of one; read_ keeps the remainder for the next
      // turn or the next call.
      const size_t nl = read_.find('\n');
      if (nl != std::string::npos) {
        std::string line = read_.substr(0, nl);
        read_.erase(0, nl + 1);
        if (line.starts_with("answer ")) {
          answered_ += unbase64(std::string_view(line).substr(7));
          continue;
        }
        return line;
      }
      if (std::chrono::steady_clock::now() > deadline) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) return "";
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n == 0) return "";
      if (n > 0) read_.append(buf, static_cast<size_t>(n));
    }
  }
  bool ask(const std::string& message) { return send(message) && next() == "ok"; }
  dumped dump() {
    dumped d;
    // Not sent through ask, as the reply is a header line and not ok. On failure the result has no
    // lines and cursor row 0.
    if (!send("dump")) return d;
    const std::string head = next();
    size_t cursorX = 0, count = 0;
    // After "dump 0 5 6 30" the cursor is on row 5, baseY is 6 and 30 lines follow. cursorX is
    // read only to get past it.
    if (std::sscanf(head.c_str(), "dump %zu %zu %zu %zu", &cursorX, &d.cursorY, &d.baseY,
                    &count) != 4)
      return d;
    for (size_t i = 0; i < count; ++i) {
      const std::string line = next();
      if (!line.starts_with("line ")) break;
      d.lines.push_back(unbase64(std::string_view(line).substr(5)));
    }
    return d;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ok_ = false;
  std::string read_, answered_;
};
#endif

}  // namespace

std::unique_ptr<emulator> xtermjsEmulator(int rows, int cols) {
#ifdef E2E_XTERM
  auto terminal = std::make_unique<xtermjs>(rows, cols);
  if (terminal->ok()) return terminal;
#else
  (void)rows;
  (void)cols;
#endif
  return nullptr;
}

std::unique_ptr<emulator> libvtermEmulator(int rows, int cols, bool reflow, std::string name) {
  return std::make_unique<libvterm>(rows, cols, reflow, std::move(name));
}

// The process id and the counter keep servers apart, both between test processes running at once
// and within one.
tmuxServer::tmuxServer(const std::string& pane, int cols, int rows)
    : socket_("orlavex-tmux-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
  // With /dev/null as its configuration tmux ignores the user's settings. The pane command is
  // quoted because run passes through a shell first; its own quotes are then left for the shell in
  // the pane.
  ok_ = run("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
            std::to_string(rows) + " " + quoted(pane));
}

tmuxServer::~tmuxServer() { run("kill-server"); }

bool tmuxServer::run(const std::string& args) const {
  return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::string tmuxServer::output(const std::string& args) const {
  return outputOf("tmux -L " + socket_ + " " + args);
}

void tmuxServer::resize(int cols, int rows) const {
  run("resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

std::vector<std::string> tmuxServer::capture(bool history) const {
  // With -S - and -E - the capture runs from the start of the history to the end of the visible
  // screen.
  return linesOf(output(history ? "capture-pane -p -S - -E -" : "capture-pane -p"));
}

std::unique_ptr<emulator> tmuxEmulator(int rows, int cols) {
  auto relay = std::make_unique<tmuxRelay>(rows, cols);
  if (!relay->ok()) return nullptr;
  return relay;
}

std::string outputOf(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A command that fails after printing also gives "", so partial output is not taken for the
  // whole.
  if (::pclose(p) != 0) out.clear();
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'. An empty s becomes '', still one argument.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    // Steps over the newline, so one at the very end adds no line: "a\n\nb\n" gives "a", "" and
    // "b".
    from = end + 1;
  }
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
    lines.pop_back();
  return lines;
}

}  // namespace e2e
