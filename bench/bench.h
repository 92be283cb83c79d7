// bench.h - the pieces of basil-bench: the measured variants, the record
// counters, the child processes it runs and its timing statistics.
//
// A variant is one way of consuming an inventory document read from a file
// in PARSE_BUFSIZE reads, as parse_basil reads a client's output:
//
// - expat: bare Expat with no handlers, the floor every parse stands on;
// - brief: parse_basil into a brief inventory (node counters only);
// - full:  parse_basil into a full inventory, then free_inventory.
//
// The benchmark binary is linked with --wrap=malloc,--wrap=calloc: the
// static library's calls to them (every record, nothing else) go through a
// counter, while
// Expat and the C++ runtime, linked dynamically, keep the real one.  It is
// also linked with --wrap=XML_ParserCreate, to give every parser, the
// library's included, the same hash salt.
#ifndef BASIL_BENCH_BENCH_H
#define BASIL_BENCH_BENCH_H

#include "basil.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace basil {
namespace bench {

enum class variant { expat, brief, full };

// "expat", "brief" or "full".
const char *variant_name(variant v) noexcept;
// False when name is none of them.
bool variant_from_name(const char *name, variant *v) noexcept;
// BV_MAX when name is no version's display name ("1.0" ... "3.1").
basil_version version_from_name(const char *name) noexcept;

// Seconds of one run of a variant over the file, on the wall clock and in
// this process's CPU time (which other load disturbs less); a full run also
// gives the wall time spent in free_inventory.  Fatal when the document does
// not parse or counts another number of nodes than expect_nodes (unless
// that is -1).
struct timing {
	double total;
	double cpu;
	double release;
};
timing run_variant(variant v, const std::string &path, basil_version version,
                   long expect_nodes);

// Elements and Node elements of a document, counted by Expat.
struct document_shape {
	uint64_t elements;
	uint64_t nodes;
};
document_shape count_elements(const std::string &path);

// What the records of one full parse cost, measured in this process, which
// should be fresh (see main.cpp): the growth of the resident set from before
// the parse to its peak, and what the counting allocators saw.
struct memory_use {
	long rss_growth_kib;
	uint64_t record_bytes;   // sum of the sizes asked of malloc and calloc
	uint64_t record_blocks;  // malloc and calloc calls
	uint64_t block_bytes;    // the same blocks as the allocator holds them
};
memory_use measure_full_parse(const std::string &path, basil_version version);

// The allocation counters since the last reset, which also starts the count.
void reset_record_counters() noexcept;
void read_record_counters(uint64_t *bytes, uint64_t *blocks,
                          uint64_t *block_bytes) noexcept;

// Children.  Each is run with the given environment additions (NAME=VALUE),
// standard output to out_path ("" keeps ours), and must exit 0, else fatal.
void run_to_file(const std::vector<std::string> &argv,
                 const std::vector<std::string> &env,
                 const std::string &out_path);
// Runs the program and returns what it wrote on standard output.
std::string run_capture(const std::vector<std::string> &argv);
// Seconds from fork to the child's exit.
double run_timed(const std::vector<std::string> &argv,
                 const std::vector<std::string> &env);

// Wall-clock seconds of a monotonic clock, and CPU seconds of this process.
double now_seconds() noexcept;
double cpu_seconds() noexcept;

// The median of the values (the mean of the middle two for an even count).
double median(std::vector<double> values);
// num[i] / den[i] for every round both have.
std::vector<double> ratios(const std::vector<double> &num, const std::vector<double> &den);

// The scaling section (scaling.cpp): per-item costs of the paths that take
// many ids, nodes or reservations, at 1,000, 10,000 and 100,000 of them in
// ascending, descending and random order; the report's cost per line; the
// long-token case.  Each figure is the median of `rounds` rounds.
void run_scaling(int rounds);
// One path of it (its key, "report_absent" or "report_root" with n
// reservations, "long_token" with n the attribute's length, or
// "normal_document") run once on n items in that order, inside
// measured_scaling, for callgrind.
int run_scaling_case(const std::string &key, const std::string &order, size_t n);

// The children section (spawn.cpp): the start of a client from a parent
// holding 1 GiB, by fork and by posix_spawn; with a document of `nodes`
// nodes at protocol 3.1, a full fetch of it through the response pipe at
// its default size and at 1 MiB.  Medians of `rounds` rounds.
void run_children(const std::string &document, long nodes, int rounds);

// For posix_spawn: pointers to the texts, ending with a null pointer (the
// texts must outlive them), and this process's environment with `add`
// first, so that its entries win.
std::vector<char *> c_strings(std::vector<std::string> &texts);
std::vector<std::string> environment_with(const std::vector<std::string> &add);

} // namespace bench
} // namespace basil

#endif
