#pragma once
// The process's profiling pages on ":6060": /debug/pprof/ (index), cmdline, profile (a CPU
// profile of N seconds), heap (a sampled tcmalloc heap profile) and symbol.
#include <cstdint>
#include <memory>

#include "server/http_server.h"

namespace tallow::app {

// The pages' router as the listener serves them (tests call it directly).
server::RouteMatch profilingDispatch(server::Request& r);

// Starts the listener in the background and returns at once. A failure to listen (the port
// is taken) is silent: the process then runs without the pages. `port` 0 reads
// TALLOW_PPROF_PORT (for running several instances side by side), else 6060.
void startProfilingListener(std::int64_t port = 0);

}  // namespace tallow::app
