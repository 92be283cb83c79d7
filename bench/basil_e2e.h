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
void bench_basil_e2e(const std::string &bin_dir, const std::vector<std::string> &env,
                     const std::string &document, int rounds);

} // namespace bench
} // namespace basil

#endif
