#include <gtest/gtest.h>

#include "stats.h"

namespace tallow::loadgen {
namespace {

struct PercentileCase {
  std::vector<double> samples;
  double p;
  std::optional<double> want;
};

TEST(LoadgenPercentile, NearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  const PercentileCase cases[] = {
      {{}, 50, std::nullopt},
      {{7}, 50, 7},
      {{7}, 99, 7},
      {hundred, 50, 50},
      {hundred, 99, 99},
      {hundred, 100, 100},
      {hundred, 0.5, 1},
      // Ten samples: p99 is the largest, p90 the ninth, p50 the fifth.
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 99, 10},
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 90, 9},
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 50, 5},
      {{3, 1}, 50, 1},
      {{3, 1}, 51, 3},
  };
  for (auto c : cases) {
    EXPECT_EQ(Percentile(c.samples, c.p), c.want) << "p" << c.p << " of " << c.samples.size() << " samples";
  }
}

TEST(LoadgenProcUsage, ReadsCpuAndMemory) {
  // A command name with spaces and a closing parenthesis must not shift the fields.
  std::string stat =
      "4242 (tallow d) x) S 1 4242 4242 0 -1 4194560 5000 0 0 0 250 150 0 0 20 0 9 0 123456 1000000 2500 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  std::string status = "Name:\ttallowd\nVmPeak:\t  900000 kB\nVmHWM:\t   81920 kB\nVmRSS:\t   40960 kB\nThreads:\t9\n";
  auto u = ParseProcUsage(stat, status, 100);
  ASSERT_TRUE(u.has_value());
  EXPECT_DOUBLE_EQ(u->cpuSeconds, 4.0);  // (250 + 150) ticks at 100 per second
  EXPECT_DOUBLE_EQ(u->rssPeakMb, 80.0);
  EXPECT_DOUBLE_EQ(u->rssMb, 40.0);
  EXPECT_FALSE(ParseProcUsage("4242 (x) S 1 2", status, 100).has_value());
  EXPECT_FALSE(ParseProcUsage(stat, "Name:\tx\n", 100).has_value());
}

}  // namespace
}  // namespace tallow::loadgen
