// basil's subcommands end to end against basil-status, for --end-to-end.
#ifndef BASIL_BENCH_BASIL_E2E_H
#define BASIL_BENCH_BASIL_E2E_H

#include <string>
#include <vector>

namespace basil {
namespace bench {

// Runs basil-status and each measured basil subcommand (all in bin_dir)
// against basil-sim with the given environment additions, interleaved for
// the given number of rounds, and prints each subcommand's median ratios to
// basil-status of wall time and peak resident memory, with the targets;
// then the share of each run that formatting takes, from the same
// machine's INVENTORY document saved at protocol 3.1.
// What one run of a program cost: wall time, CPU time (its own and its
// reaped children's) and peak resident set.
struct run_cost {
	double seconds;
	double cpu_seconds;
	long max_rss_kib;
};

// Runs argv (standard output to `output`) with `add` before the
// environment; fatal unless it ends with status 0.
run_cost run_measured(std::vector<std::string> argv, const std::vector<std::string> &add,
                      const std::string &output = "/dev/null");

// basil map on a 27,000-node machine in physical naming against
// basil-status in the same run; a --watch refresh against one run; the
// memory of a long watch of a 1,000-node document from --from.  `dir` is
// where the machines and documents are written.
void bench_map(const std::string &bin_dir, const std::string &dir, int rounds);

void bench_basil_e2e(const std::string &bin_dir, const std::vector<std::string> &env,
                     const std::string &document, int rounds);

} // namespace bench
} // namespace basil

#endif
