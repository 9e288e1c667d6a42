/*
 * Computes the figures behind the run report: nearest-rank percentiles over latency samples, the
 * sum of several RunStats into one, and a process's CPU time and memory taken from its /proc
 * files. ReadProcUsage only reads /proc/<pid>/stat and /proc/<pid>/status and passes their text to
 * ParseProcUsage, which does all the parsing and can also be given text directly.
 */
#include "stats.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace tallow::loadgen {

std::optional<double> Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return std::nullopt;
  // Sorting happens in place, so the caller's vector comes back reordered.
  std::sort(samples.begin(), samples.end());
  // Example: 10 samples at p = 90 give ceil(9.0) = 9, so samples[8] is returned; p = 0 gives rank
  // 0, which the clamp raises to 1 (the smallest sample), and p above 100 is held to the largest.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

std::uint64_t RunStats::ErrorCount() const {
  std::uint64_t n = 0;
  for (const auto& [k, v] : errors) n += v;
  return n;
}

// Counters are added, map counts are added key by key (keys new to this side start at zero), and
// latency samples are appended so later percentiles cover every merged run.
void RunStats::Merge(RunStats&& o) {
  sessions += o.sessions;
  requests += o.requests;
  challenges += o.challenges;
  for (const auto& [k, v] : o.errors) errors[k] += v;
  for (const auto& [k, v] : o.rpcs) rpcs[k] += v;
  for (const auto& [k, v] : o.faults) faults[k] += v;
  informMs.insert(informMs.end(), o.informMs.begin(), o.informMs.end());
  sessionMs.insert(sessionMs.end(), o.sessionMs.begin(), o.sessionMs.end());
}

std::optional<ProcUsage> ParseProcUsage(std::string_view stat, std::string_view status, long ticksPerSecond) {
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 (state) is the first after ')'; utime and stime are fields 14 and 15.
  std::uint64_t ticks = 0;
  // The command name is field 2, and each token raises the count before it is tested, so the first
  // token after ')' is field 3; the loop stops once stime (field 15) has been read.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size() && field < 15) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    ++field;
    if (field == 14 || field == 15) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
      if (ec != std::errc() || p != rest.data() + j) return std::nullopt;
      ticks += v;
    }
    i = j;
  }
  // A stat text that ends before field 15 is rejected rather than reported with partial CPU time.
  if (field < 15) return std::nullopt;
  ProcUsage u;
  // Example: utime 180 plus stime 70 at 100 ticks per second gives 2.5 seconds.
  u.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
  auto kb = [&](std::string_view key) -> std::optional<double> {
    for (std::size_t pos = 0; pos < status.size();) {
      std::size_t eol = status.find('\n', pos);
      if (eol == std::string_view::npos) eol = status.size();
      std::string_view line = status.substr(pos, eol - pos);
      // Requiring ':' right after the key keeps "VmRSS" from matching a longer key that starts
      // with the same letters.
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        std::string_view v = line.substr(key.size() + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        std::uint64_t n = 0;
        // from_chars stops at the first non-digit and the end pointer is not checked, so a
        // trailing " kB" unit is accepted.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc()) return std::nullopt;
        // Example: "VmRSS:\t 20480 kB" yields 20480, which divided by 1024 gives 20.0 MB.
        return static_cast<double>(n) / 1024.0;
      }
      pos = eol + 1;
    }
    return std::nullopt;
  };
  auto rss = kb("VmRSS");
  auto hwm = kb("VmHWM");
  if (!rss || !hwm) return std::nullopt;
  u.rssMb = *rss;
  u.rssPeakMb = *hwm;
  return u;
}

std::optional<ProcUsage> ReadProcUsage(int pid) {
  auto slurp = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!stat || !status) return std::nullopt;
  // sysconf reports clock ticks per second; a failing -1 is turned into nullopt by
  // ParseProcUsage's check on ticksPerSecond.
  return ParseProcUsage(*stat, *status, sysconf(_SC_CLK_TCK));
}

}  // namespace tallow::loadgen
