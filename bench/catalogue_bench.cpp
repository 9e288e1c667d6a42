// The parameter pattern catalogue over the ~800 parameter names of a real TR-098 gateway:
// what one collector pass costs, compared with a plain suffix test and with std::regex.
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/catalogue.h"
#include "rpc/fixture_csv.h"

namespace {

using tallow::rpc::Catalogue;

const std::vector<std::string>& names() {
  static const auto n = tallow::testing::fixtureParameterNames(std::string(TALLOW_SOURCE_DIR) +
                                                               "/tests/fixtures/tr098-wimax-gateway-202BC1-BM632w.csv");
  return n;
}

const Catalogue& cat() {
  if (!tallow::rpc::InitCatalogue()) std::abort();
  return Catalogue::instance();
}

// Every named expression over every name: the upper bound of one response's collector work.
void BM_AllEntriesOverTree(benchmark::State& state) {
  const auto& c = cat();
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& e : c.entries()) {
      for (const auto& name : n) hits += RE2::PartialMatch(name, *e.re);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.entries().size() * n.size()));
}
BENCHMARK(BM_AllEntriesOverTree);

// One anchored expression over the tree, the common lookup ...
void BM_OneAnchoredEntry(benchmark::State& state) {
  const auto& re = cat().reModelDeviceInfo;
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& name : n) hits += RE2::PartialMatch(name, re);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_OneAnchoredEntry);

// ... against the hand-written suffix test it stands for (the floor) ...
void BM_OneSuffixTestBaseline(benchmark::State& state) {
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& name : n) hits += std::string_view(name).ends_with("DeviceInfo.ModelName");
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_OneSuffixTestBaseline);

// ... and against the standard library's engine on the same expression.
void BM_OneAnchoredEntryStdRegex(benchmark::State& state) {
  const std::regex re(R"(DeviceInfo\.ModelName$)");
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& name : n) hits += std::regex_search(name, re);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_OneAnchoredEntryStdRegex);

// A capturing lookup: host index and field name of every LAN host MAC.
void BM_CapturingEntry(benchmark::State& state) {
  const auto& re = cat().reHostPhysMAC;
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    std::string idx, field;
    for (const auto& name : n) hits += RE2::PartialMatch(name, re, &idx, &field);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_CapturingEntry);

// Snapshot selection: any of the 15 TR-098 expressions, per name.
void BM_SnapshotSelection(benchmark::State& state) {
  const auto& list = cat().igdSnapshotPatterns;
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& name : n) hits += tallow::rpc::MatchesAny(list, name);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_SnapshotSelection);

// The same selection in one pass per name.
void BM_SnapshotSelectionSet(benchmark::State& state) {
  const auto& c = cat();
  const auto& n = names();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& name : n) hits += c.matchesSnapshotPattern("InternetGatewayDevice", name);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n.size()));
}
BENCHMARK(BM_SnapshotSelectionSet);

// Building the whole catalogue, paid once at start.
void BM_BuildCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Catalogue::Build();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
