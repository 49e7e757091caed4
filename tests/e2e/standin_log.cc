/*
 * Turns the raw NUL-separated log of program runs into records and renders a record for messages.
 * Reading loads all the bytes, and parsing walks them with one shared offset that each field read
 * moves past its NUL. Any malformed part makes the whole parse return nothing.
 */
#include "tests/e2e/standin_log.h"

#include <fstream>
#include <sstream>

namespace e2e {

namespace {

std::optional<std::string> nextField(const std::string& log, size_t& at) {
  size_t nul = log.find('\0', at);
  if (nul == std::string::npos) return std::nullopt;
  std::string field = log.substr(at, nul - at);
  at = nul + 1;
  return field;
}

std::optional<size_t> countOf(const std::string& field) {
  // At most six digits, so the sum below stays at or under 999999 and cannot overflow.
  if (field.empty() || field.size() > 6) return std::nullopt;
  size_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::vector<record>> parseRecords(const std::string& log) {
  std::vector<record> out;
  size_t at = 0;
  while (at < log.size()) {
    auto head = nextField(log, at);
    if (!head) return std::nullopt;
    auto n = countOf(*head);
    // Every record holds at least a program name, so a count of zero is malformed.
    if (!n || *n == 0) return std::nullopt;
    record r;
    for (size_t i = 0; i < *n; ++i) {
      auto f = nextField(log, at);
      if (!f) return std::nullopt;
      r.push_back(std::move(*f));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<record>> readRecords(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::vector<record>{};
  std::stringstream ss;
  ss << f.rdbuf();
  return parseRecords(ss.str());
}

std::string describe(const record& r) {
  std::string out;
  for (const auto& field : r) {
    // An empty first field has already added its two quotes, so the separator still appears.
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : field) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace e2e
