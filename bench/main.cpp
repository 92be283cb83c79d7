// basil-bench: how close parse_basil comes to bare Expat on inventories of
// 1,000 to 27,000 nodes, how much memory a full inventory takes, and what
// basil-status costs end to end.  Run by hand; see the usage text.
#include "bench/bench.h"
#include "bench/basil_e2e.h"
#include "bench/serve_load.h"

#include "common/diag.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace basil {
namespace bench {

namespace {

// The defaults quoted in this text are repeated by hand: the round counts and protocol from the
// initialisers of options, the 20 seconds from parse_options and the document list from
// run_benchmark. Change both places together.
const char usage_text[] =
	"usage: basil-bench [--dir DIR] [--keep] [--rounds N] [--big-rounds N]\n"
	"                   [--doc NODES:VERSION]... [--end-to-end] [--e2e-rounds N]\n"
	"                   [--verbose] [--no-scaling] [--scaling-rounds N]\n"
	"                   [--serve-load[=SECONDS]] [--map]\n"
	"       basil-bench --scaling [--scaling-rounds N]\n"
	"       basil-bench --scaling-case KEY --order ORDER --items N\n"
	"       basil-bench --variant expat|brief|full --file FILE [--protocol V]\n"
	"                   [--once | --rounds N]\n"
	"       basil-bench --memory --file FILE [--protocol V]\n"
	"       basil-bench --elements --file FILE\n"
	"       basil-bench --children [--file FILE] [--rounds N]\n"
	"\n"
	"Without --variant, --memory or --elements: writes inventory documents with\n"
	"basil-sim (beside this program) into DIR (default: a new temporary\n"
	"directory, removed at the end unless --keep) and, for each, runs the\n"
	"variants expat (bare Expat, no handlers), brief (parse_basil into a brief\n"
	"inventory) and full (into a full inventory, then free_inventory) in turn,\n"
	"N rounds (default 7; documents of 27,000 nodes or more: --big-rounds,\n"
	"default 5), after one round of warm-up.  Prints the medians of wall and\n"
	"CPU time, MB/s (10^6 bytes per wall second), the ratios to expat\n"
	"(medians of the per-round ratios) and the memory of a full inventory,\n"
	"measured in a fresh process.  The default documents are 1000:3.1,\n"
	"10000:3.1, 27000:3.1, 10000:1.0 and 10000:1.2; each --doc replaces\n"
	"that list.  --end-to-end adds basil-status against basil-sim serving\n"
	"the 27,000-node machine, paired with the full parse of the same\n"
	"document from a file (--e2e-rounds, default 5).  --serve-load asks basil\n"
	"serve on loopback, fetching that machine every 2 s, from 64 keep-alive\n"
	"clients for SECONDS (default 20), half /metrics and half /api/v1/nodes,\n"
	"then as long all on /metrics, and prints the requests per second, p50\n"
	"and p99 latency with the core count, and its peak memory against\n"
	"basil-status's.  --map adds basil map\n"
	"on a 27,000-node machine in physical naming against basil-status, a map\n"
	"--watch refresh against one run, and the peak memory of watches of 10, 100\n"
	"and 1,000 refreshes of a 1,000-node document (--e2e-rounds too).\n"
	"--verbose prints the times of every round.  At the end comes the scaling section (left out with\n"
	"--no-scaling; --scaling prints it alone): the CPU time per item of every\n"
	"path that takes many ids, nodes or reservations (node lists parsed, merged\n"
	"and built, the RESERVE response, the reservation lookups, a node's\n"
	"reservation list) at 1,000, 10,000 and 100,000 items in ascending,\n"
	"descending and random order with the ratio of the 100,000 figure to the\n"
	"1,000 one; the report's cost per line with ids absent from the user\n"
	"database against ids of root; and the cost per byte of a 64 KiB attribute\n"
	"value fed in 1-byte reads against a normal document's (medians of\n"
	"--scaling-rounds rounds, default 3).  --scaling-case runs one of its paths\n"
	"once, for valgrind --tool=callgrind (the measured function is\n"
	"measured_scaling); bench/scaling_callgrind.sh runs them all.\n"
	"\n"
	"--variant runs one variant on FILE (protocol V, default 3.1) and prints\n"
	"its time; --once makes that a single run, for valgrind --tool=callgrind\n"
	"(the measured functions are measured_expat and measured_inventory).\n"
	"--memory prints the memory figures of one full parse of FILE; --elements\n"
	"its element and Node counts.\n"
	"\n"
	"--children times the start of a client (/bin/true, start to reaping) from a\n"
	"process holding 1 GiB, by fork and exec against posix_spawn; with --file (an\n"
	"inventory at protocol 3.1, for instance basil-sim --generate 27000 into a\n"
	"machine, then basil-sim --render-inventory 3.1 with BASIL_SIM_MACHINE), also\n"
	"a full fetch of FILE from a client that writes it, with the response pipe at\n"
	"its default size and at 1 MiB: wall time and system time of both sides\n"
	"(medians of N rounds, default 7).\n";

struct options {
	std::string dir;
	bool keep = false;
	int rounds = 7;
	int big_rounds = 5;
	// Recorded apart from the value because bench_document must tell an explicit --rounds 7 from
	// the default 7 when it picks the count for a big document.
	bool rounds_given = false;
	bool big_rounds_given = false;
	bool verbose = false;
	std::vector<std::pair<long, std::string>> docs;
	bool end_to_end = false;
	bool map = false;
	int serve_seconds = 0; // --serve-load: seconds of load, 0 for none
	int e2e_rounds = 5;
	// Empty means that --variant was not given; file, dir and scaling_case use the empty string in
	// the same way.
	std::string variant_name;
	std::string file;
	std::string protocol = "3.1";
	bool once = false;
	bool memory = false;
	bool elements = false;
	bool children = false;
	// scaling is the closing section of a normal run, cleared by --no-scaling; scaling_only makes
	// main run that section alone and does not look at scaling.
	bool scaling = true;
	bool scaling_only = false;
	int scaling_rounds = 3;
	std::string scaling_case;
	std::string order = "ascending";
	long items = 1000;
};

[[noreturn]] void usage_error(const char *what)
{
	fprintf(stderr, "basil-bench: %s (see basil-bench --help)\n", what);
	exit(1);
}

int positive(const char *text, const char *option)
{
	char *end;
	errno = 0;
	const long value = strtol(text, &end, 10);
	// end == text rejects an empty or non-numeric argument, *end rejects trailing text such as
	// "12x", and errno catches values beyond long. The upper bound also guarantees that the cast
	// to int loses nothing.
	if (errno || end == text || *end || value < 1 || value > 1000000)
		fatal("%s wants a number from 1 to 1000000, not '%s'", option, text);
	return static_cast<int>(value);
}

std::pair<long, std::string> doc_option(const char *text)
{
	const char *colon = strchr(text, ':');
	// The version is checked here, so later calls of version_from_name on a --doc entry can rely
	// on a known name. "10000:1.2" splits into the node count 10000 and the version "1.2"; "10000"
	// alone has no colon and is fatal.
	if (!colon || version_from_name(colon + 1) == BV_MAX)
		fatal("--doc wants NODES:VERSION (version 1.0, 1.1, 1.2 or 3.1), not '%s'",
		      text);
	const std::string nodes(text, colon);
	return {positive(nodes.c_str(), "--doc"), colon + 1};
}

options parse_options(int argc, char **argv)
{
	// Values from 256 up can not collide with a character code, in particular the '?' that
	// getopt_long returns for an unknown option or a missing argument. Inside this function the
	// enumerator DIR hides the directory stream type of the same name.
	enum { DIR = 256, KEEP, ROUNDS, BIG, DOC, E2E, E2E_ROUNDS, VARIANT, FILE_OPT,
	       PROTOCOL, ONCE, MEMORY, ELEMENTS, VERBOSE, SCALING, NO_SCALING,
	       SCALING_ROUNDS, SCALING_CASE, ORDER, ITEMS, CHILDREN, MAP, SERVE_LOAD, HELP };
	static const option longopts[] = {
		{"dir", required_argument, nullptr, DIR},
		{"keep", no_argument, nullptr, KEEP},
		{"rounds", required_argument, nullptr, ROUNDS},
		{"big-rounds", required_argument, nullptr, BIG},
		{"doc", required_argument, nullptr, DOC},
		{"end-to-end", no_argument, nullptr, E2E},
		{"serve-load", optional_argument, nullptr, SERVE_LOAD},
		{"e2e-rounds", required_argument, nullptr, E2E_ROUNDS},
		{"variant", required_argument, nullptr, VARIANT},
		{"file", required_argument, nullptr, FILE_OPT},
		{"protocol", required_argument, nullptr, PROTOCOL},
		{"once", no_argument, nullptr, ONCE},
		{"memory", no_argument, nullptr, MEMORY},
		{"elements", no_argument, nullptr, ELEMENTS},
		{"verbose", no_argument, nullptr, VERBOSE},
		{"scaling", no_argument, nullptr, SCALING},
		{"no-scaling", no_argument, nullptr, NO_SCALING},
		{"scaling-rounds", required_argument, nullptr, SCALING_ROUNDS},
		{"scaling-case", required_argument, nullptr, SCALING_CASE},
		{"order", required_argument, nullptr, ORDER},
		{"items", required_argument, nullptr, ITEMS},
		{"children", no_argument, nullptr, CHILDREN},
		{"map", no_argument, nullptr, MAP},
		{"help", no_argument, nullptr, HELP},
		{nullptr, 0, nullptr, 0},
	};
	options o;
	int c;
	while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
		switch (c) {
		case DIR: o.dir = optarg; break;
		case KEEP: o.keep = true; break;
		case ROUNDS: o.rounds = positive(optarg, "--rounds"); o.rounds_given = true; break;
		case BIG:
			o.big_rounds = positive(optarg, "--big-rounds");
			o.big_rounds_given = true;
			break;
		case VERBOSE: o.verbose = true; break;
		case DOC: o.docs.push_back(doc_option(optarg)); break;
		case E2E: o.end_to_end = true; break;
		case SERVE_LOAD:
			// An optional argument is recognised only when attached: "--serve-load=30" sets
			// optarg, while "--serve-load 30" leaves it null, takes 20 seconds and then fails
			// below on the stray "30".
			o.serve_seconds = optarg ? positive(optarg, "--serve-load") : 20;
			break;
		case E2E_ROUNDS: o.e2e_rounds = positive(optarg, "--e2e-rounds"); break;
		case VARIANT: o.variant_name = optarg; break;
		case FILE_OPT: o.file = optarg; break;
		case PROTOCOL: o.protocol = optarg; break;
		case ONCE: o.once = true; break;
		case MEMORY: o.memory = true; break;
		case ELEMENTS: o.elements = true; break;
		case SCALING: o.scaling_only = true; break;
		case NO_SCALING: o.scaling = false; break;
		case SCALING_ROUNDS:
			o.scaling_rounds = positive(optarg, "--scaling-rounds");
			break;
		case SCALING_CASE: o.scaling_case = optarg; break;
		case ORDER: o.order = optarg; break;
		case ITEMS: o.items = positive(optarg, "--items"); break;
		case CHILDREN: o.children = true; break;
		case MAP: o.map = true; break;
		case HELP: fputs(usage_text, stdout); exit(0);
		default: usage_error("unknown option");
		}
	}
	// getopt_long moves non-option arguments to the end, so whatever remains from optind on is a
	// word no option took.
	if (optind < argc)
		usage_error("unexpected argument");
	return o;
}

basil_version protocol_of(const options &o)
{
	const basil_version version = version_from_name(o.protocol.c_str());
	if (version == BV_MAX)
		fatal("unknown protocol version '%s'", o.protocol.c_str());
	return version;
}

// ---------------------------------------------------------------------------
// One file, one question

int run_single_variant(const options &o)
{
	variant v;
	if (!variant_from_name(o.variant_name.c_str(), &v))
		fatal("unknown variant '%s' (expat, brief or full)", o.variant_name.c_str());
	const basil_version version = protocol_of(o);
	// --once overrides --rounds, so that a profile holds one run. No warm-up run comes first here,
	// and the -1 passed below turns off the node count check because the expected count is not
	// known.
	const int runs = o.once ? 1 : o.rounds;
	std::vector<double> times;
	for (int i = 0; i < runs; i++)
		times.push_back(run_variant(v, o.file, version, -1).total);
	printf("%s: %.3f ms (median of %d)\n", variant_name(v), median(times) * 1e3, runs);
	return 0;
}

int run_memory(const options &o)
{
	const memory_use use = measure_full_parse(o.file, protocol_of(o));
	// memory_in_fresh_process reads this line back with sscanf from a child running --memory. The
	// names, their order and the spacing are an interface between the two functions and must
	// change together.
	printf("rss_growth_kib=%ld record_bytes=%llu record_blocks=%llu block_bytes=%llu\n",
	       use.rss_growth_kib, static_cast<unsigned long long>(use.record_bytes),
	       static_cast<unsigned long long>(use.record_blocks),
	       static_cast<unsigned long long>(use.block_bytes));
	return 0;
}

int run_elements(const options &o)
{
	const document_shape shape = count_elements(o.file);
	printf("elements=%llu nodes=%llu\n",
	       static_cast<unsigned long long>(shape.elements),
	       static_cast<unsigned long long>(shape.nodes));
	return 0;
}

// ---------------------------------------------------------------------------
// The benchmark

std::string self_path()
{
	char buf[PATH_MAX];
	// readlink does not end the text with a null byte, so the string is built from the returned
	// length. The link gives the program's absolute path, which dir_of needs to find the programs
	// beside it whatever the current directory is.
	const ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (len < 0)
		fatal("can not find this program: %s", strerror(errno));
	return std::string(buf, static_cast<size_t>(len));
}

std::string dir_of(const std::string &path)
{
	// The slash itself is dropped: "/opt/b/basil-bench" gives "/opt/b". Without a slash rfind
	// returns npos and the whole text comes back, so callers pass a path that has one.
	return path.substr(0, path.rfind('/'));
}

struct setting {
	std::string self, sim, status, dir;
};

std::string work_directory(const options &o)
{
	if (!o.dir.empty()) {
		// An existing directory is accepted and its files of the same names are overwritten. mkdir
		// creates just the last component, so a missing parent is fatal.
		if (mkdir(o.dir.c_str(), 0755) < 0 && errno != EEXIST)
			fatal("can not create '%s': %s", o.dir.c_str(), strerror(errno));
		return o.dir;
	}
	const char *tmp = getenv("TMPDIR");
	std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/basil-bench.XXXXXX";
	// mkdtemp replaces the six X characters in place, which is why the name is built in a writable
	// string and returned after the call. An empty TMPDIR counts as unset.
	if (!mkdtemp(&name[0]))
		fatal("can not create a directory in %s: %s", tmp ? tmp : "/tmp",
		      strerror(errno));
	return name;
}

std::string machine_path(const setting &s, long nodes)
{
	// remove_temporary_dir finds the files to delete by the prefixes "machine-" and "inventory-",
	// so a change here or in document_path needs the same change there.
	return s.dir + "/machine-" + std::to_string(nodes) + ".json";
}

std::string document_path(const setting &s, long nodes, const std::string &version)
{
	return s.dir + "/inventory-" + std::to_string(nodes) + "-" + version + ".xml";
}

// Writes the machine description (once per size) and its inventory.
void write_document(const setting &s, long nodes, const std::string &version,
                    std::set<long> &machines)
{
	const std::string machine = machine_path(s, nodes);
	// insert reports true just for the first document of a size. With the default list, 10000:3.1,
	// 10000:1.0 and 10000:1.2 are thus rendered from one machine file, and their times differ by
	// protocol and not by machine.
	if (machines.insert(nodes).second)
		run_to_file({s.sim, "--generate", std::to_string(nodes)}, {}, machine);
	run_to_file({s.sim, "--render-inventory", version},
	            {"BASIL_SIM_MACHINE=" + machine}, document_path(s, nodes, version));
}

off_t file_size(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) < 0)
		fatal("can not stat '%s': %s", path.c_str(), strerror(errno));
	return st.st_size;
}

memory_use memory_in_fresh_process(const setting &s, const std::string &path,
                                   const std::string &version)
{
	// By now this process has run many parses, and memory they freed may still be resident in the
	// allocator. A parse reusing it would show too little growth, so a new copy of this program
	// does the measuring.
	const std::string out = run_capture(
		{s.self, "--memory", "--file", path, "--protocol", version});
	memory_use use{};
	// The %llu conversions need exactly unsigned long long, which uint64_t need not be, hence the
	// temporaries.
	unsigned long long bytes, blocks, block_bytes;
	if (sscanf(out.c_str(), "rss_growth_kib=%ld record_bytes=%llu record_blocks=%llu "
	                        "block_bytes=%llu",
	           &use.rss_growth_kib, &bytes, &blocks, &block_bytes) != 4)
		fatal("unexpected memory figures '%s'", out.c_str());
	use.record_bytes = bytes;
	use.record_blocks = blocks;
	use.block_bytes = block_bytes;
	return use;
}

// The times of the rounds, per variant, in the order of variant.
struct round_times {
	// Both arrays are indexed by the numeric value of variant, and position i of each vector
	// belongs to round i. ratios pairs entries by position, so each round must append to every
	// vector.
	std::vector<double> t[3];
	std::vector<double> cpu[3];
	std::vector<double> release;
};

round_times run_rounds(const std::string &path, basil_version version, long nodes,
                       int rounds, bool verbose)
{
	const variant order[] = {variant::expat, variant::brief, variant::full};
	for (variant v : order) // warm-up: page cache, allocator, branch history
		run_variant(v, path, version, nodes);
	round_times r;
	// The variants take turns within a round instead of running in blocks. A slow spell of the
	// machine then tends to hit neighbouring runs alike and largely cancels in the per-round
	// ratios.
	for (int i = 0; i < rounds; i++) {
		for (variant v : order) {
			const timing t = run_variant(v, path, version, nodes);
			r.t[static_cast<int>(v)].push_back(t.total);
			r.cpu[static_cast<int>(v)].push_back(t.cpu);
			if (v == variant::full)
				r.release.push_back(t.release);
		}
		if (verbose)
			printf("  round %d: expat %.2f, brief %.2f, full %.2f ms\n", i + 1,
			       r.t[0].back() * 1e3, r.t[1].back() * 1e3, r.t[2].back() * 1e3);
	}
	return r;
}

constexpr double MIB = 1024.0 * 1024.0;

void print_memory(const memory_use &m)
{
	const double growth = m.rss_growth_kib / 1024.0;
	// The limit is what the allocator holds for the records plus 2 MiB for everything else. With
	// block_bytes of 52,428,800 it is 50 + 2 = 52 MiB, so a growth of 53,248 KiB (52.0 MiB) is
	// still within. The verdict is printed and does not change the exit status.
	const double limit = m.block_bytes / MIB + 2.0;
	printf("  memory of full: peak RSS growth %.1f MiB; records %.1f MiB in %llu "
	       "blocks, %.1f MiB as the allocator holds them (+ 2 MiB = %.1f MiB: %s)\n",
	       growth, m.record_bytes / MIB,
	       static_cast<unsigned long long>(m.record_blocks), m.block_bytes / MIB,
	       limit, growth <= limit ? "within" : "OVER");
}

void print_document(const std::string &version, long nodes, off_t bytes,
                    const document_shape &shape, int rounds, const round_times &r)
{
	printf("\n%s, %ld nodes: %.1f MB, %llu elements, rounds: %d\n", version.c_str(),
	       nodes, bytes / 1e6, static_cast<unsigned long long>(shape.elements), rounds);
	printf("  %-8s %10s %8s %9s %10s %9s %11s\n", "variant", "median ms", "MB/s",
	       "x expat", "cpu ms", "x expat", "ns/element");
	// These labels and the v == 0 and v == 2 tests below follow the order of variant, expat first
	// as the base of the ratios and full last.
	const char *labels[] = {"expat", "brief", "full"};
	for (int v = 0; v < 3; v++) {
		const double t = median(r.t[v]);
		// The median of the per-round ratios can differ from the ratio of the printed medians.
		// Full times of 20, 30 and 22 ms against 10, 10 and 11 give ratios 2, 3 and 2 and so 2.0,
		// whereas the medians 22 and 10 would give 2.2.
		const double ratio = v == 0 ? 1.0 : median(ratios(r.t[v], r.t[0]));
		const double cpu_ratio = v == 0 ? 1.0 : median(ratios(r.cpu[v], r.cpu[0]));
		// t is in seconds: 50,000,000 bytes with 1,000,000 elements in 0.1 s print as 100 ms, 500
		// MB/s and 100 ns per element.
		printf("  %-8s %10.2f %8.1f %9.3f %10.2f %9.3f %11.1f", labels[v], t * 1e3,
		       bytes / 1e6 / t, ratio, median(r.cpu[v]) * 1e3, cpu_ratio,
		       t * 1e9 / static_cast<double>(shape.elements));
		if (v == 2)
			printf("   (release %.2f ms)", median(r.release) * 1e3);
		printf("\n");
	}
}

void bench_document(const setting &s, const options &o, long nodes,
                    const std::string &version, std::set<long> &machines)
{
	write_document(s, nodes, version, machines);
	const std::string path = document_path(s, nodes, version);
	const document_shape shape = count_elements(path);
	// A document of the wrong size would give plausible but meaningless figures, so it stops the
	// benchmark before anything is timed.
	if (shape.nodes != static_cast<uint64_t>(nodes))
		fatal("'%s' holds %llu nodes instead of %ld", path.c_str(),
		      static_cast<unsigned long long>(shape.nodes), nodes);
	// An explicit --rounds also covers big documents unless --big-rounds is given too. For 27,000
	// nodes, no option gives 5 rounds, --rounds 9 alone gives 9, and --rounds 9 --big-rounds 3
	// gives 3.
	const bool big = nodes >= 27000 && (o.big_rounds_given || !o.rounds_given);
	const int rounds = big ? o.big_rounds : o.rounds;
	const round_times r =
		run_rounds(path, version_from_name(version.c_str()), nodes, rounds, o.verbose);
	print_document(version, nodes, file_size(path), shape, rounds, r);
	print_memory(memory_in_fresh_process(s, path, version));
	// Standard output is fully buffered when it goes to a file or pipe; flushing shows each
	// document's results as soon as they exist and keeps them if a later step is killed.
	fflush(stdout);
}

void bench_end_to_end(const setting &s, const options &o, std::set<long> &machines)
{
	constexpr long nodes = 27000;
	const std::string version = "3.1";
	const std::string path = document_path(s, nodes, version);
	// The document is written even if the list before already had it, since --doc may have left
	// this size out. The machine file is reused when its size is in `machines`.
	write_document(s, nodes, version, machines);
	const std::vector<std::string> env = {"BASIL_SIM_MACHINE=" + machine_path(s, nodes)};
	run_timed({s.status}, env); // warm-up
	run_variant(variant::full, path, BV_3_1, nodes);
	std::vector<double> status, full;
	for (int i = 0; i < o.e2e_rounds; i++) {
		// Each status run is followed by a full parse in the same round, so that ratios compares
		// two neighbouring measurements.
		status.push_back(run_timed({s.status}, env));
		full.push_back(run_variant(variant::full, path, BV_3_1, nodes).total);
	}
	printf("\nend to end, %ld nodes at %s: basil-status against basil-sim (both "
	       "exchanges, report to /dev/null) vs. the full parse of the same document "
	       "from a file, rounds: %d\n",
	       nodes, version.c_str(), o.e2e_rounds);
	printf("  basil-status %.2f ms, full parse %.2f ms, ratio %.3f\n",
	       median(status) * 1e3, median(full) * 1e3, median(ratios(status, full)));
	bench_basil_e2e(dir_of(s.self), env, path, o.e2e_rounds);
}

// The temporary directory to empty and remove when the program ends, also
// through a fatal error: the documents take hundreds of megabytes.
std::string temporary_dir;

void remove_temporary_dir()
{
	// An atexit handler takes no argument, so the path comes from temporary_dir. If the directory
	// can not be opened there is nothing to do, and calling fatal while the program is already
	// exiting is avoided.
	std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(temporary_dir.c_str()), closedir);
	if (!dir)
		return;
	while (const dirent *entry = readdir(dir.get())) {
		const std::string name = entry->d_name;
		// rfind with position 0 tests for a prefix. Files with other names are kept, and rmdir
		// refuses a directory that is not empty, so a new kind of file written there must be added
		// to this test or the directory stays behind.
		if (name.rfind("machine-", 0) == 0 || name.rfind("inventory-", 0) == 0)
			unlink((temporary_dir + "/" + name).c_str());
	}
	rmdir(temporary_dir.c_str());
}

int run_benchmark(options o)
{
	setting s;
	s.self = self_path();
	s.sim = dir_of(s.self) + "/basil-sim";
	s.status = dir_of(s.self) + "/basil-status";
	// Both programs are checked before the work directory is created, so a missing one ends the
	// run with no files to clean up.
	for (const std::string &program : {s.sim, s.status})
		if (access(program.c_str(), X_OK) < 0)
			fatal("no %s beside this program", program.c_str());
	s.dir = work_directory(o);
	// Removal is registered just for a directory made by work_directory; one named with --dir is
	// kept even without --keep. temporary_dir is set before the handler is registered, so the
	// handler can not run with an empty path.
	if (o.dir.empty() && !o.keep) {
		temporary_dir = s.dir;
		atexit(remove_temporary_dir);
	}
	if (o.docs.empty())
		o.docs = {{1000, "3.1"}, {10000, "3.1"}, {27000, "3.1"},
		          {10000, "1.0"}, {10000, "1.2"}};
	printf("basil-bench: documents in %s\n", s.dir.c_str());
	// Shared by the sections below that call write_document, so that each machine size is
	// generated once per run.
	std::set<long> machines;
	for (const auto &doc : o.docs)
		bench_document(s, o, doc.first, doc.second, machines);
	if (o.end_to_end)
		bench_end_to_end(s, o, machines);
	if (o.map)
		bench_map(dir_of(s.self), s.dir, o.e2e_rounds);
	if (o.serve_seconds) {
		// The load needs just the machine file, but write_document is what creates it when neither
		// the document list nor --end-to-end has used 27,000 nodes.
		write_document(s, 27000, "3.1", machines);
		bench_serve_load(dir_of(s.self),
		                 {"BASIL_SIM_MACHINE=" + machine_path(s, 27000)}, o.serve_seconds);
	}
	if (o.scaling)
		run_scaling(o.scaling_rounds);
	return 0;
}

} // namespace

} // namespace bench
} // namespace basil

int main(int argc, char **argv)
{
	using namespace basil::bench;
	const options o = parse_options(argc, argv);
	// The modes are tested in a fixed order and the first that applies wins: with --children and
	// --memory together, just the children section runs. It comes before the --file check because
	// its file is optional, and without one the node count passed on is 0.
	if (o.children) {
		const long nodes =
			o.file.empty() ? 0 : static_cast<long>(count_elements(o.file).nodes);
		run_children(o.file, nodes, o.rounds);
		return 0;
	}
	const bool on_file = !o.variant_name.empty() || o.memory || o.elements;
	if (on_file && o.file.empty())
		usage_error("--variant, --memory and --elements need --file");
	if (!o.variant_name.empty())
		return run_single_variant(o);
	if (o.memory)
		return run_memory(o);
	if (o.elements)
		return run_elements(o);
	// Tested before scaling_only, so --scaling-case together with --scaling runs the single case.
	// The order and item count come from --order and --items, or are ascending and 1000.
	if (!o.scaling_case.empty())
		return run_scaling_case(o.scaling_case, o.order, static_cast<size_t>(o.items));
	if (o.scaling_only) {
		run_scaling(o.scaling_rounds);
		return 0;
	}
	return run_benchmark(o);
}
