// CWMP codec benchmarks: reading a large GetParameterValues response against a bare Expat
// pass over the same bytes, parsing a typical Inform, and building large requests with the
// heap allocations they cost.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "soap/builder.h"
#include "soap/parser.h"

namespace {

// Process-wide tally bumped by every call to the replaced operator new below; CountAllocations
// reads it before and after each build and keeps the difference. Relaxed ordering is enough
// because only the count itself is read, never memory published alongside it.
std::atomic<long> gAllocations{0};

}  // namespace

// Counts every heap allocation of the process; noinline keeps the compiler from pairing the
// malloc and free it would otherwise see through and warning about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request is turned into a one-byte malloc so that new still returns a distinct
  // non-null pointer. A failed malloc throws bad_alloc as the language requires. The library's
  // default array new forwards here, so array allocations are counted too.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both delete forms free with the same allocator new used; the sized form ignores the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tallow::soap;

// The envelope head is shared by both generators. It stops just after the opening Body tag, so
// each generator appends its method element and then kEnvelopeTail.
const char* kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
    "<SOAP-ENV:Header>\n<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">42</cwmp:ID>\n</SOAP-ENV:Header>\n<SOAP-ENV:Body>\n";
const char* kEnvelopeTail = "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";

// A CPE's answer to a GetParameterValues of many host-table parameters.
std::string GpvResponse(int count) {
  // Three parallel tables read at the same index k: entry k of each gives one parameter's leaf
  // name, xsi type and value.
  static const char* kLeaves[] = {"IPAddress", "MACAddress", "HostName", "Active", "LeaseTimeRemaining"};
  static const char* kTypes[] = {"xsd:string", "xsd:string", "xsd:string", "xsd:boolean", "xsd:int"};
  static const char* kValues[] = {"192.168.1.23", "00:1a:2b:3c:4d:5e", "laptop", "1", "86400"};
  std::string s = kEnvelopeHead;
  // The count in arrayType matches the number of ParameterValueStruct elements the loop writes.
  s += "<cwmp:GetParameterValuesResponse>\n<ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
       std::to_string(count) + "]\">\n";
  for (int i = 0; i < count; ++i) {
    const int k = i % 5;
    s += "<ParameterValueStruct>\n<Name>Device.Hosts.Host.";
    // Worked example: i = 7 gives k = 2 and host 7/5+1 = 2, so the name is
    // Device.Hosts.Host.2.HostName with the value laptop of type xsd:string. A count of 5000
    // covers hosts 1 to 1000.
    s += std::to_string(i / 5 + 1);
    s += '.';
    s += kLeaves[k];
    s += "</Name>\n<Value xsi:type=\"";
    s += kTypes[k];
    s += "\">";
    s += kValues[k];
    s += "</Value>\n</ParameterValueStruct>\n";
  }
  s += "</ParameterList>\n</cwmp:GetParameterValuesResponse>\n";
  s += kEnvelopeTail;
  return s;
}

// Builds one fixed Inform with two events and 30 string parameters named X_0 to X_29, holding
// value-0 to value-29.
std::string TypicalInform() {
  std::string s = kEnvelopeHead;
  s += "<cwmp:Inform>\n<DeviceId>\n<Manufacturer>Example Networks</Manufacturer>\n<OUI>00A0C9</OUI>\n"
       "<ProductClass>HGW-1</ProductClass>\n<SerialNumber>EXN0012345678</SerialNumber>\n</DeviceId>\n"
       "<Event SOAP-ENC:arrayType=\"cwmp:EventStruct[2]\">\n"
       "<EventStruct>\n<EventCode>2 PERIODIC</EventCode>\n<CommandKey></CommandKey>\n</EventStruct>\n"
       "<EventStruct>\n<EventCode>4 VALUE CHANGE</EventCode>\n<CommandKey></CommandKey>\n</EventStruct>\n"
       "</Event>\n<MaxEnvelopes>1</MaxEnvelopes>\n<CurrentTime>2024-05-01T10:00:00+00:00</CurrentTime>\n"
       "<RetryCount>0</RetryCount>\n<ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[30]\">\n";
  for (int i = 0; i < 30; ++i) {
    s += "<ParameterValueStruct>\n<Name>InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.X_" +
         std::to_string(i) + "</Name>\n<Value xsi:type=\"xsd:string\">value-" + std::to_string(i) +
         "</Value>\n</ParameterValueStruct>\n";
  }
  s += "</ParameterList>\n</cwmp:Inform>\n";
  s += kEnvelopeTail;
  return s;
}

// No-op handlers are still registered so that Expat dispatches every element and text event, which
// keeps the callback cost inside the floor.
void XMLCALL EmptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL EmptyEnd(void*, const XML_Char*) {}
void XMLCALL EmptyText(void*, const XML_Char*, int) {}

// The floor: Expat alone over the same bytes, every event delivered to an empty handler.
void BM_BareExpat_GPV5000(benchmark::State& state) {
  // The document is generated once, outside the timed loop, so only parsing is measured.
  const std::string body = GpvResponse(5000);
  for (auto _ : state) {
    // A fresh parser each iteration puts parser creation and freeing inside the timing.
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(p, EmptyStart, EmptyEnd);
    XML_SetCharacterDataHandler(p, EmptyText);
    // XML_TRUE marks the whole document as final in one call. A failure flags the run as errored
    // but the loop keeps going.
    if (XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) state.SkipWithError("xml");
    XML_ParserFree(p);
  }
  // Throughput is iterations times document size, so the rate can be set against the bare Expat
  // pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_BareExpat_GPV5000)->Unit(benchmark::kMillisecond);

void BM_ReaderAndParseGPV_GPV5000(benchmark::State& state) {
  const std::string body = GpvResponse(5000);
  for (auto _ : state) {
    auto msg = ParseSoapEnvelope(body);
    auto params = ParseGPVResponse(*msg);
    // Requiring exactly 5000 entries turns a parse that silently drops structs into a failed run.
    if (!params || params->size() != 5000) state.SkipWithError("parse");
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderAndParseGPV_GPV5000)->Unit(benchmark::kMillisecond);

void BM_ReaderOnly_GPV5000(benchmark::State& state) {
  const std::string body = GpvResponse(5000);
  // Times the envelope reader alone; subtracting this from the combined run gives the cost of
  // ParseGPVResponse.
  for (auto _ : state) benchmark::DoNotOptimize(ParseSoapEnvelope(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderOnly_GPV5000)->Unit(benchmark::kMicrosecond);

void BM_BareExpat_Inform30(benchmark::State& state) {
  const std::string body = TypicalInform();
  // The envelope is read once outside the loop, and Expat then runs only over MethodBody, the same
  // message ParseInform receives below.
  const auto msg = ParseSoapEnvelope(body);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(p, EmptyStart, EmptyEnd);
    XML_SetCharacterDataHandler(p, EmptyText);
    if (XML_Parse(p, msg->MethodBody.data(), static_cast<int>(msg->MethodBody.size()), XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("xml");
    }
    XML_ParserFree(p);
  }
  state.counters["bytes"] = static_cast<double>(msg->MethodBody.size());
}
BENCHMARK(BM_BareExpat_Inform30)->Unit(benchmark::kMicrosecond);

void BM_ParseInform30(benchmark::State& state) {
  const std::string body = TypicalInform();
  const auto msg = ParseSoapEnvelope(body);
  for (auto _ : state) {
    auto r = ParseInform(*msg);
    if (!r || r->ParameterList.size() != 30) state.SkipWithError("parse");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseInform30)->Unit(benchmark::kMicrosecond);

// Sums the allocation delta of each call and divides by the iteration count. For example, 3
// iterations of 12 allocations each report 12 allocs/call. The counter is process-wide, so
// allocations made by any other thread during a build are counted as well.
template <class F>
void CountAllocations(benchmark::State& state, F&& build) {
  long allocations = 0;
  for (auto _ : state) {
    const long before = gAllocations.load(std::memory_order_relaxed);
    std::string env = build();
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(env);
  }
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_BuildGetParameterValues500(benchmark::State& state) {
  std::vector<std::string> names;
  // WLANConfiguration cycles through 1 to 8 while AssociatedDevice takes i; for example, i = 9
  // gives configuration 2, device 9.
  for (int i = 0; i < 500; ++i) {
    names.push_back("InternetGatewayDevice.LANDevice.1.WLANConfiguration." + std::to_string(i % 8 + 1) +
                    ".AssociatedDevice." + std::to_string(i) + ".X_SignalStrength");
  }
  CountAllocations(state, [&] { return BuildGetParameterValues("gpv-1", names); });
}
BENCHMARK(BM_BuildGetParameterValues500)->Unit(benchmark::kMicrosecond);

void BM_BuildSetParameterValues100(benchmark::State& state) {
  std::vector<ParameterValueStruct> params;
  for (int i = 0; i < 100; ++i) {
    // The values contain '&' and '<', characters that XML text cannot carry literally.
    params.push_back({"Device.WiFi.SSID." + std::to_string(i) + ".SSID", "Home & Office <" + std::to_string(i) + ">",
                      "xsd:string"});
  }
  CountAllocations(state, [&] { return BuildSetParameterValues("spv-1", params, "preset-7"); });
}
BENCHMARK(BM_BuildSetParameterValues100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
