// basil serve under load, for --serve-load.
#ifndef BASIL_BENCH_SERVE_LOAD_H
#define BASIL_BENCH_SERVE_LOAD_H

#include <string>
#include <vector>

namespace basil {
namespace bench {

// Starts basil serve (in bin_dir) on a free loopback port against basil-sim
// with the given environment additions, fetching every two seconds, and
// asks it from 64 keep-alive clients at once for `seconds` (half of them
// /metrics, half /api/v1/nodes); prints the requests per second, the
// median and 99th percentile latency of each path with the core count, the
// fetches made meanwhile, and the service's peak resident memory against
// basil-status's on the same machine.
void bench_serve_load(const std::string &bin_dir, const std::vector<std::string> &env,
                      int seconds);

} // namespace bench
} // namespace basil

#endif
