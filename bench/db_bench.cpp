// The statements of one Inform (GetPreviousState, UpsertFromInform, AddEventsBatch of two
// events) from several threads over a fixed set of serial numbers, reported as statements
// per second (items_per_second). bench/db-vs-pgbench runs it beside pgbench replaying the
// same upsert.
//
//   db_bench --prepare                 apply db/schema.sql, empty the tables, seed the serials
//   db_bench --pgbench-script FILE     write the pgbench script of the upsert
//   db_bench [benchmark flags]         run (URL from TALLOW_BENCH_DATABASE_URL)
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pqxx/pqxx>

#include "db/device_repo.h"
#include "db/pool.h"

namespace {

constexpr int kSerials = 10'000;
constexpr int kThreads = 8;

std::string databaseURL() {
  const char* u = std::getenv("TALLOW_BENCH_DATABASE_URL");
  if (!u || !*u) u = std::getenv("TALLOW_TEST_DATABASE_URL");
  if (!u || !*u) {
    std::cerr << "set TALLOW_BENCH_DATABASE_URL\n";
    std::exit(2);
  }
  return u;
}

tallow::db::DeviceInformData informFor(int serial) {
  tallow::db::DeviceInformData d;
  d.SerialNumber = std::to_string(serial);
  d.OUI = "00259E";
  d.Manufacturer = "Acme";
  d.ProductClass = "HG8245";
  d.FirmwareVersion = "V3R017C10S115";
  d.SoftwareVersion = "V3R017C10S115";
  d.ConnectionRequestURL = "http://100.64.0.1:7547/acs";
  d.WanIPAddress = "100.64.0.1";
  d.PPPoEUsername = "user@isp";
  d.WifiSSID24GHz = "Home";
  d.WifiSSID5GHz = "Home-5G";
  return d;
}

int prepare(const std::string& url) {
  std::ifstream in(std::string(TALLOW_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  pqxx::connection c(url);
  pqxx::nontransaction tx(c);
  tx.exec("SET client_min_messages = warning");
  tx.exec(schema.str());
  tx.exec("TRUNCATE devices CASCADE");
  tx.exec("INSERT INTO devices (serial_number, parameters, status) "
          "SELECT g::text, '{}'::jsonb, 'online' FROM generate_series(1, " + std::to_string(kSerials) + ") g");
  tx.exec("VACUUM ANALYZE devices");
  return 0;
}

// The upsert with its parameters as pgbench variables: $1 (the serial) drawn at random, the
// others fixed with -D on the pgbench command line (see bench/db-vs-pgbench).
int writePgbenchScript(const std::string& path) {
  std::string sql = tallow::db::UpsertFromInformSQL();
  sql = std::regex_replace(sql, std::regex(R"(\$(\d+))"), ":p$1");
  // pgbench reads one statement per line unless the line ends with a continuation.
  std::string oneLine;
  for (char c : sql) oneLine += (c == '\n') ? ' ' : c;
  std::ofstream out(path);
  out << "\\set p1 random(1, " << kSerials << ")\n" << oneLine << ";\n";
  return out ? 0 : 1;
}

void BM_InformStatements(benchmark::State& state) {
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1);
  std::uniform_int_distribution<int> pick(1, kSerials);
  std::vector<tallow::db::DeviceEvent> events(2);
  for (auto _ : state) {
    const int serial = pick(rng);
    auto prev = tallow::db::GetPreviousState(std::to_string(serial));
    auto dev = tallow::db::UpsertFromInform(informFor(serial));
    if (!prev || !dev) {
      state.SkipWithError((!prev ? prev.error() : dev.error()).message.c_str());
      break;
    }
    events[0] = {dev->ID, "2 PERIODIC", "inform", {{"commandKey", ""}}};
    events[1] = {dev->ID, "4 VALUE CHANGE", "inform", {{"commandKey", ""}}};
    auto ev = tallow::db::AddEventsBatch(events);
    if (!ev) {
      state.SkipWithError(ev.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_InformStatements)->Threads(kThreads)->UseRealTime();

// The upsert alone: the like-for-like counterpart of pgbench's script.
void BM_UpsertOnly(benchmark::State& state) {
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1);
  std::uniform_int_distribution<int> pick(1, kSerials);
  for (auto _ : state) {
    auto dev = tallow::db::UpsertFromInform(informFor(pick(rng)));
    if (!dev) {
      state.SkipWithError(dev.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertOnly)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--prepare") == 0) return prepare(databaseURL());
  if (argc >= 3 && std::strcmp(argv[1], "--pgbench-script") == 0) return writePgbenchScript(argv[2]);

  auto init = tallow::db::InitPool(databaseURL(), kThreads);
  if (!init) {
    std::cerr << init.error().message << "\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tallow::db::Close();
  return 0;
}
