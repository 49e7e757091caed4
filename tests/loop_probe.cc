// A minimal model on the real UI loop, so that the loop's terminal handling can be tested
// in a pseudo-terminal without the installer. Keys: q / ctrl+c quit, x throws in Update,
// c returns a command that throws, t returns a tick; every other key is shown.
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "base/sys.h"
#include "term/loop/loop.h"

namespace probe {

struct model {
  std::string keys;
  int resizes = 0;
  int columns = 0;
  bool initThrows = false;
};

term::Cmd Init(const model& m) {
  if (m.initThrows) throw std::runtime_error("init failed on purpose");
  return nullptr;
}

std::pair<model, term::Cmd> Update(model m, const term::Msg& msg) {
  if (const auto* k = std::any_cast<term::keyPressMsg>(&msg)) {
    if (k->name == "q" || k->name == "ctrl+c") return {m, term::quit()};
    if (k->name == "x") throw std::runtime_error("update failed on purpose");
    if (k->name == "c")
      return {m, []() -> term::Msg { throw std::runtime_error("command failed on purpose"); }};
    m.keys += "<" + k->name + ">";
  }
  if (const auto* r = std::any_cast<term::resizeMsg>(&msg)) {
    m.resizes++;
    m.columns = r->columns;
  }
  return {m, nullptr};
}

std::string View(const model& m) {
  return "probe keys=" + m.keys + " cols=" + std::to_string(m.columns) + "\n";
}

}  // namespace probe

int main(int argc, char** argv) {
  probe::model m;
  m.initThrows = argc > 1 && std::strcmp(argv[1], "--init-throws") == 0;
  const term::runEnd r = term::run(m);
  if (r.err) {
    std::string line = "Error: " + r.err->text() + "\n";
    (void)base::writeAll(2, line.data(), line.size());
    return 1;
  }
  return r.modelKept ? 0 : 1;
}
