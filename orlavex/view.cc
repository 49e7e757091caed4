#include <charconv>
#include <string>
#include <string_view>

#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/styles.h"
#include "term/render/bar.h"
#include "term/render/color.h"

namespace orlavex {

// While a step runs the screen is built anew at every spinner frame, ten times a second,
// and only the spinner cell has changed: the styled pieces are kept, per thread, and styled
// again only when their text or the capability changes.
std::string View(const model& m, term::capability cap) {
  thread_local term::styledText title, count, ending, hint;
  // Room for the screen of the last call, so the text is not grown step by step.
  thread_local size_t lastSize = 0;
  const int64_t n = stepCount();
  std::string s;
  s.reserve(lastSize);
  s += title.get(titleStyle, "\u26a1 Orlavex", cap);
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
  // The counter changes only when a step ends: its text is built without allocating.
  char counter[48];
  char* end = std::to_chars(counter, counter + 20, m.current).ptr;
  *end++ = '/';
  end = std::to_chars(end, counter + sizeof counter, n).ptr;
  s += count.get(subtleStyle, std::string_view(counter, static_cast<size_t>(end - counter)), cap);
  s += '\n';
  if (m.done) {
    s += '\n';
    if (m.err)
      s += ending.get(errorStyle, "  Error: " + m.err->text(), cap);
    else
      s += ending.get(doneStyle, "  Setup complete! You should reboot now.", cap);
    s += '\n';
  } else {
    s += hint.get(subtleStyle, "\n  press q to quit\n", cap);
  }
  lastSize = s.size();
  return s;
}


}  // namespace orlavex
