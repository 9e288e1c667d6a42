// Session record encoding for Redis: a session at the RPC limit (256 queued RPCs), encoded
// and restored, beside a generic nlohmann encode/parse of the same document as the yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "session/store.h"

namespace {

using nlohmann::json;
using tallow::session::PendingRpc;
using tallow::session::SessionPtr;

// A realistic queue: parameter reads with a handful of names, writes with value structs,
// and a download with numbers.
SessionPtr bigSession() {
  auto s = tallow::session::NewSession("3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f");
  s->DeviceID = "123456";
  s->SerialNumber = "ZTEGC8A1B2C3";
  s->OUI = "00259E";
  s->DataModel = "InternetGatewayDevice";
  s->State = "processing";
  for (int i = 0; i < 256; ++i) {
    PendingRpc r;
    r.ID = "task-rpc-" + std::to_string(i);
    // The number added is twelve digits long, so each task ID has the shape of a UUID.
    r.TaskID = "7b9c1e2a-0000-4000-8000-" + std::to_string(100000000000 + i);
    // Cycling on i % 3 gives 86 reads, 85 writes and 85 downloads in the 256-entry queue.
    switch (i % 3) {
      case 0:
        r.Method = "GetParameterValues";
        r.Args = json{{"parameterNames",
                       {"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "InternetGatewayDevice.DeviceInfo.UpTime",
                        "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
                        "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"}}};
        break;
      case 1:
        r.Method = "SetParameterValues";
        r.Args = json{{"parameterValues",
                       {{{"name", "InternetGatewayDevice.ManagementServer.PeriodicInformInterval"},
                         {"value", "3600"},
                         {"type", "xsd:unsignedInt"}},
                        {{"name", "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"},
                         {"value", "home-" + std::to_string(i)},
                         {"type", "xsd:string"}}}}};
        break;
      default:
        r.Method = "Download";
        r.Args = json{{"url", "http://acs.example.net/firmware/image-" + std::to_string(i) + ".bin"},
                      {"fileType", "1 Firmware Upgrade Image"},
                      {"fileSize", 33554432},
                      {"commandKey", "fw-" + std::to_string(i)}};
    }
    s->PendingRpcs.push_back(std::move(r));
  }
  // LastSentRpc and RpcCount are set so that the encoded record carries those fields as well as
  // the queue.
  s->LastSentRpc = s->PendingRpcs.front();
  s->RpcCount = 17;
  // A single pending update keeps that map from being empty in the encoding.
  s->PendingParameterUpdates["InternetGatewayDevice.DeviceInfo.UpTime"] = {"86400", "xsd:unsignedInt"};
  return s;
}

void BM_SerializeSession256(benchmark::State& state) {
  auto s = bigSession();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tallow::session::serializeSession(*s);
    // Each iteration encodes the same session, so the size from the last one applies to all of
    // them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Iterations times bytes lets the report show encoding throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeSession256);

void BM_DeserializeSession256(benchmark::State& state) {
  // The text is built once, outside the timed loop, so only decoding is measured.
  auto text = tallow::session::serializeSession(*bigSession());
  for (auto _ : state) {
    auto s = tallow::session::deserializeSession(text);
    // A count check catches a decode that succeeds but loses queued RPCs; the run is then marked
    // as failed.
    if (!s || s->PendingRpcs.size() != 256) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeserializeSession256);

// Yardsticks: the same text through nlohmann's generic DOM, without building a session.
void BM_GenericJsonDump256(benchmark::State& state) {
  // The generic DOM is parsed from the session encoder's own output, so both sides work on the
  // same document, and only dump() is timed.
  auto doc = json::parse(tallow::session::serializeSession(*bigSession()));
  for (auto _ : state) {
    auto text = doc.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenericJsonDump256);

void BM_GenericJsonParse256(benchmark::State& state) {
  // Same input as BM_DeserializeSession256, but parsed into a plain DOM with no session built from
  // it.
  auto text = tallow::session::serializeSession(*bigSession());
  for (auto _ : state) {
    auto doc = json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GenericJsonParse256);

}  // namespace

BENCHMARK_MAIN();
