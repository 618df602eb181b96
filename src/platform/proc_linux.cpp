#include "platform/proc_linux.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace zeva::platform::proc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whitespace-separated words of a text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view w) {
  T v{};
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// Kernel counters are unsigned but a few fields are signed in the format; a negative one reads as 0.
std::optional<uint64_t> counter(std::string_view w) {
  if (!w.empty() && w[0] == '-') return number<int64_t>(w) ? std::optional<uint64_t>(0) : std::nullopt;
  return number<uint64_t>(w);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t kib_to_bytes(uint64_t kib) {
  return kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : kib * 1024;
}

}  // namespace

std::optional<PidStat> parse_pid_stat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat st;
  auto head = words(text.substr(0, open));
  if (head.size() != 1) return std::nullopt;
  auto pid = number<uint32_t>(head[0]);
  if (!pid) return std::nullopt;
  st.pid = *pid;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state(0) ppid(1) pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime(11) stime(12) cutime cstime priority nice num_threads itrealvalue starttime(19) ...
  auto rest = words(text.substr(close + 1));
  if (rest.size() < 20) return std::nullopt;
  auto parent = counter(rest[1]);
  auto utime = counter(rest[11]);
  auto stime = counter(rest[12]);
  auto start = counter(rest[19]);
  if (!parent || !utime || !stime || !start) return std::nullopt;
  st.parent = *parent > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(*parent);
  st.cpu_ticks = saturating_add(*utime, *stime);
  st.start_ticks = *start;
  return st;
}

std::optional<CpuTimes> parse_cpu_line(std::string_view text) {
  const size_t eol = text.find('\n');
  auto w = words(text.substr(0, eol));
  if (w.size() < 5 || w[0] != "cpu") return std::nullopt;
  CpuTimes t;
  // user nice system idle iowait irq softirq steal; older kernels stop after idle.
  for (size_t i = 1; i < w.size() && i <= 8; ++i) {
    auto v = counter(w[i]);
    if (!v) return std::nullopt;
    t.total = saturating_add(t.total, *v);
    if (i == 4 || i == 5) t.idle = saturating_add(t.idle, *v);
  }
  return t;
}

float cpu_use_between(const CpuTimes& before, const CpuTimes& after) {
  // Counters only grow; a reading that went back (a counter wrapped, a CPU went offline) says nothing.
  if (after.total <= before.total || after.idle < before.idle) return 0.0f;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = static_cast<double>(after.idle - before.idle);
  double use = 100.0 - idle * 100.0 / total;
  if (use < 0) use = 0;
  if (use > 100) use = 100;
  return static_cast<float>(use);
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(i, eol - i);
    i = eol + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto w = words(line.substr(colon + 1));
    if (w.empty()) continue;
    auto v = number<uint64_t>(w[0]);
    if (!v) continue;
    // Every size in this file is in KiB ("kB"); a line without a unit is a count, not a size.
    if (w.size() < 2 || w[1] != "kB") continue;
    if (key == "MemTotal") m.total = kib_to_bytes(*v);
    else if (key == "MemAvailable") m.available = kib_to_bytes(*v);
    else if (key == "MemFree") m.free = kib_to_bytes(*v);
  }
  return m;
}

std::optional<uint64_t> parse_statm_resident(std::string_view text) {
  auto w = words(text);
  if (w.size() < 2) return std::nullopt;
  return number<uint64_t>(w[1]);
}

}  // namespace zeva::platform::proc
