#pragma once
// Run counters, latency percentiles and the server's resource use, and the report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow::loadgen {

// Nearest-rank percentile (p in (0, 100]) of the samples; sorts them. Nullopt when empty.
std::optional<double> Percentile(std::vector<double>& samples, double p);

struct RunStats {
  std::uint64_t sessions = 0;    // ended by the server with 204
  std::uint64_t requests = 0;    // HTTP requests answered, challenges included
  std::uint64_t challenges = 0;  // 401 answers
  std::map<std::string, std::uint64_t> errors;
  std::map<std::string, std::uint64_t> rpcs;    // server requests answered, by method
  std::map<std::string, std::uint64_t> faults;  // of those, answered with a CWMP fault
  std::vector<double> informMs;
  std::vector<double> sessionMs;

  void Error(std::string_view kind) { ++errors[std::string(kind)]; }
  std::uint64_t ErrorCount() const;
  void Merge(RunStats&& o);
};

struct ProcUsage {
  double cpuSeconds = 0;  // user + system
  double rssMb = 0;       // VmRSS
  double rssPeakMb = 0;   // VmHWM
};

// From the texts of /proc/<pid>/stat and /proc/<pid>/status; nullopt when unreadable.
std::optional<ProcUsage> ParseProcUsage(std::string_view stat, std::string_view status, long ticksPerSecond);
std::optional<ProcUsage> ReadProcUsage(int pid);

}  // namespace tallow::loadgen
