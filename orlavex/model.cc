#include "orlavex/model.h"

#include <algorithm>

#include "orlavex/plan.h"
#include "orlavex/styles.h"

namespace orlavex {

namespace {


std::string logLine(const std::string& mark, int64_t index) {
  // A failure can only come from a step below the end of the plan; should one arrive with
  // the index past it, the line names no step rather than reading past the table.
  const auto& plan = steps();
  std::string name = index < static_cast<int64_t>(plan.size())
                         ? plan[static_cast<size_t>(index)].name
                         : std::string();
  return mark + " " + name;
}

std::pair<model, term::Cmd> onStepDone(model m, const stepDoneMsg& msg) {
  const int64_t n = stepCount();
  if (msg.err) {
    m.err = msg.err;
    m.logs.push_back(logLine(crossMark, m.current));
    m.done = true;
    return {std::move(m), term::quit()};
  }
  if (m.current < n) {
    m.logs.push_back(logLine(checkMark, m.current));
    m.current++;
  }
  if (m.current >= n) {
    m.done = true;
    return {std::move(m), term::quit()};
  }
  term::Cmd next = m.startStep(m.current);
  return {std::move(m), std::move(next)};
}

}  // namespace

// The bar's width in cells without a known terminal size, and its widest.
constexpr int kBarWidth = 40;

int64_t stepCount() { return static_cast<int64_t>(steps().size()); }

model initialModel() {
  model m;
  m.spinner = term::newSpinner();  // the dot frames, 100 ms apart
  m.spinner.style = spinnerStyle;
  m.progress = term::newBarSettings(kBarWidth);
  return m;
}

model resumedModel(int64_t done) {
  model m = initialModel();
  const int64_t n = stepCount();
  for (int64_t i = 0; i < done && i < n; ++i) m.logs.push_back(logLine(checkMark, i));
  m.current = std::clamp<int64_t>(done, 0, n);
  m.done = m.current == n;
  return m;
}

term::Cmd Init(const model& m) {
  if (m.done) return term::quit();
  return term::batch({term::spinnerFirstTick(m.spinner), m.startStep(m.current)});
}

std::pair<model, term::Cmd> Update(model m, const term::Msg& msg) {
  // The spinner's tick comes ten times a second, every other message seldom: it is looked
  // for first (a message holds one type, so the order changes nothing else).
  if (const auto* t = std::any_cast<term::spinnerTickMsg>(&msg)) {
    auto [s, cmd] = term::updateSpinner(std::move(m.spinner), *t);
    m.spinner = std::move(s);
    return {std::move(m), std::move(cmd)};
  }
  if (const auto* k = std::any_cast<term::keyPressMsg>(&msg)) {
    if (k->name == "q" || k->name == "ctrl+c") return {std::move(m), term::quit()};
    return {std::move(m), nullptr};
  }
  if (const auto* r = std::any_cast<term::resizeMsg>(&msg)) {
    // 0 columns is a terminal that does not know its width (a serial console before
    // stty): the bar keeps the width it has without a terminal. Rows are not used, so a
    // known column count counts even when the rows are 0.
    m.width = r->columns;
    m.progress.width = r->columns == 0 ? kBarWidth : std::min(r->columns - 10, kBarWidth);
    return {std::move(m), nullptr};
  }
  if (const auto* d = std::any_cast<stepDoneMsg>(&msg)) return onStepDone(std::move(m), *d);
  return {std::move(m), nullptr};
}

}  // namespace orlavex
