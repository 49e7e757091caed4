#include <string>

#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/styles.h"
#include "term/bar.h"
#include "term/color.h"

namespace orlavex {

std::string View(const model& m, term::capability cap) {
  const int64_t n = stepCount();
  std::string s;
  s += term::applyStyle(titleStyle, "\u26a1 Orlavex", cap);
  s += '\n';
  for (const std::string& line : m.logs) {
    s += "  ";
    s += line;
    s += '\n';
  }
  if (!m.done && m.current < n) {
    s += "  ";
    s += term::spinnerCell(m.spinner, cap);
    s += ' ';
    s += steps()[static_cast<size_t>(m.current)].name;
    s += '\n';
  }
  s += '\n';
  s += "  ";
  s += term::drawBar(m.progress, static_cast<double>(m.current) / static_cast<double>(n));
  s += "  ";
  s += term::applyStyle(subtleStyle, std::to_string(m.current) + "/" + std::to_string(n), cap);
  s += '\n';
  if (m.done) {
    s += '\n';
    if (m.err)
      s += term::applyStyle(errorStyle, "  Error: " + m.err->text(), cap);
    else
      s += term::applyStyle(doneStyle, "  Setup complete! You should reboot now.", cap);
    s += '\n';
  } else {
    s += term::applyStyle(subtleStyle, "\n  press q to quit\n", cap);
  }
  return s;
}


}  // namespace orlavex
