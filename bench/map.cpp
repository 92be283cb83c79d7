// basil map and --watch: the map of a 27,000-node machine in physical
// naming against basil-status, what a watch's refresh costs beside one run
// of the same fetch, and whether a long watch's memory stays flat.
#include "bench/basil_e2e.h"
#include "bench/bench.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace basil {
namespace bench {

namespace {

size_t lines_in(const std::string &path)
{
	std::ifstream in(path);
	size_t n = 0;
	for (std::string line; std::getline(in, line);)
		n++;
	return n;
}

void map_against_status(const std::string &status, const std::string &basil,
                        const std::vector<std::string> &env, int rounds)
{
	struct row {
		const char *label;
		std::vector<std::string> args;
		std::vector<double> time, cpu, memory;
	} rows[] = {{"map", {basil, "map"}, {}, {}, {}},
	            {"map -o json", {basil, "-o", "json", "map"}, {}, {}, {}}};
	for (row &r : rows)
		run_measured(r.args, env); // warm-up
	std::vector<double> status_ms;
	for (int i = 0; i < rounds; i++)
		for (row &r : rows) {
			const run_cost base = run_measured({status}, env);
			const run_cost cost = run_measured(r.args, env);
			status_ms.push_back(base.seconds * 1e3);
			r.time.push_back(cost.seconds / base.seconds);
			r.cpu.push_back(cost.cpu_seconds / base.cpu_seconds);
			r.memory.push_back(static_cast<double>(cost.max_rss_kib) /
			                   static_cast<double>(base.max_rss_kib));
		}
	printf("  against basil-status (%.2f ms; median of %d interleaved pairs; target: time "
	       "1.05):\n", median(status_ms), rounds);
	printf("  %-14s %8s %8s %8s\n", "", "time", "cpu", "memory");
	for (const row &r : rows)
		printf("  %-14s %8.3f %8.3f %8.3f%s\n", r.label, median(r.time), median(r.cpu),
		       median(r.memory), median(r.time) <= 1.05 ? "" : "  over");
}

// A refresh of map --watch against one run of map, both through a client
// that counts its runs and both with the protocol named, so that either
// costs one INVENTORY exchange a picture.
void watch_refresh(const std::string &dir, const std::string &sim, const std::string &basil,
                   const std::vector<std::string> &env, int rounds)
{
	const std::string client = dir + "/counting-client", runs = dir + "/client-runs";
	{
		std::ofstream script(client);
		script << "#!/bin/sh\necho >> '" << runs << "'\nexec '" << sim << "' \"$@\"\n";
	}
	chmod(client.c_str(), 0755);
	constexpr int refreshes = 20;
	std::vector<double> ratio;
	size_t fetches = 0;
	for (int i = 0; i < rounds; i++) {
		const run_cost one = run_measured({basil, "--client", client, "--protocol", "3.1", "map"}, env);
		unlink(runs.c_str());
		const run_cost watch =
			run_measured({basil, "--client", client, "--protocol", "3.1", "map", "--watch",
			              "0.01", "--count", std::to_string(refreshes)},
			             env);
		fetches = lines_in(runs);
		ratio.push_back(watch.cpu_seconds / refreshes / one.cpu_seconds);
	}
	printf("  a --watch refresh: %zu client runs for %d refreshes; CPU time per refresh "
	       "against one run %.3f (target 1.05)%s\n",
	       fetches, refreshes, median(ratio), median(ratio) <= 1.05 ? "" : "  over");
}

// Peak memory of watches of 10, 100 and 1,000 refreshes of a 1,000-node
// document read with --from: its growth per refresh is the slope.
void watch_memory(const std::string &dir, const std::string &sim, const std::string &basil)
{
	const std::string machine = dir + "/machine-1000.json", doc = dir + "/inventory-1000-map.xml";
	run_measured({sim, "--generate", "1000", "--physical"}, {}, machine);
	run_measured({sim, "--render-inventory", "3.1"}, {"BASIL_SIM_MACHINE=" + machine}, doc);
	long rss[3];
	const int counts[3] = {10, 100, 1000};
	for (int i = 0; i < 3; i++)
		rss[i] = run_measured({basil, "--from", doc, "map", "--watch", "0.01", "--count",
		                       std::to_string(counts[i])},
		                      {"COLUMNS=200"})
		                 .max_rss_kib;
	printf("  memory of a watch from --from, 1,000 nodes: peak %ld / %ld / %ld KiB after "
	       "10 / 100 / 1,000 refreshes; slope %.3f KiB per refresh (100 to 1,000)\n",
	       rss[0], rss[1], rss[2], static_cast<double>(rss[2] - rss[1]) / 900.0);
}

} // namespace

void bench_map(const std::string &bin_dir, const std::string &dir, int rounds)
{
	const std::string sim = bin_dir + "/basil-sim", status = bin_dir + "/basil-status",
	                  basil = bin_dir + "/basil";
	const std::string machine = dir + "/machine-27000-physical.json";
	run_measured({sim, "--generate", "27000", "--physical"}, {}, machine);
	const std::vector<std::string> env = {"BASIL_SIM_MACHINE=" + machine, "COLUMNS=200"};
	printf("\nbasil map, 27,000 nodes in physical naming, against basil-sim:\n");
	map_against_status(status, basil, env, rounds);
	watch_refresh(dir, sim, basil, env, rounds);
	watch_memory(dir, sim, basil);
}

} // namespace bench
} // namespace basil
