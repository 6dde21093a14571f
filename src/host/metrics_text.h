// The server's figures in the Prometheus text format (version 0.0.4): counters, gauges and the latency
// histograms, each with its HELP and TYPE lines.
#pragma once

#include <string>

#include "server/server_socket.h"

namespace qzt {

extern const char* const kMetricsContentType;
// Reads the server's atomic counters, its pool and its thread cache; any thread. `up`: the server runs.
std::string MetricsText(TVornServerSocket& server, bool up);

}  // namespace qzt
