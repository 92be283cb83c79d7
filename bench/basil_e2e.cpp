// Each program is started with posix_spawn and reaped with wait4, whose
// resource usage gives its peak resident set; standard output goes to
// /dev/null, so that the cost measured is formatting, not a terminal.
#include "bench/basil_e2e.h"
#include "bench/bench.h"

#include "common/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

namespace basil {
namespace bench {

namespace {

double seconds_of(const timeval &tv)
{
	return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

} // namespace

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is
// used. The closing null pointer is how posix_spawn finds the end of both its argument and its
// environment list.
std::vector<char *> c_strings(std::vector<std::string> &texts)
{
	std::vector<char *> out;
	for (std::string &t : texts)
		out.push_back(&t[0]);
	out.push_back(nullptr);
	return out;
}

std::vector<std::string> environment_with(const std::vector<std::string> &add)
{
	std::vector<std::string> env(add);
	for (char **e = environ; *e; e++)
		env.emplace_back(*e); // the additions come first and win
	return env;
}

// Times one program from just before its start until it is reaped, so process creation and loading
// count too. A run that can not start, is killed or exits with a status other than 0 goes to
// fatal, which keeps failed runs out of the figures.
run_cost run_measured(std::vector<std::string> argv, const std::vector<std::string> &add,
                      const std::string &output)
{
	std::vector<std::string> env = environment_with(add);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// Carried out in the child alone, so the bench's own standard output stays where it is.
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<char *> args = c_strings(argv), envp = c_strings(env);
	const double start = now_seconds();
	pid_t pid;
	// posix_spawn searches no PATH, so args[0] must be a path, and it returns its error number,
	// which is why strerror gets rc and not errno.
	const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		fatal("can not start %s: %s", argv[0].c_str(), strerror(rc));
	int status;
	rusage usage;
	// A signal can interrupt the wait while the child still runs, so only other errors are fatal.
	while (wait4(pid, &status, 0, &usage) < 0)
		if (errno != EINTR)
			fatal("wait4: %s", strerror(errno));
	const double seconds = now_seconds() - start;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		fatal("%s did not succeed (wait status %d)", argv[0].c_str(), status);
	// CPU time is user and system time together, so work the kernel does for the child counts as
	// well.
	return {seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_maxrss};
}

namespace {

// One subcommand with its limits and samples. The targets are ratios to the reference program, so
// 1.10 allows a tenth more; each round adds one entry to every vector. The label is not copied and
// must outlive the object.
struct measured {
	measured(const char *l, std::vector<std::string> a, double target, double memory)
		: label(l), args(std::move(a)), time_target(target), memory_target(memory)
	{
	}
	const char *label;
	std::vector<std::string> args;
	double time_target;
	double memory_target;
	std::vector<double> time_ratio, cpu_ratio, memory_ratio;
	std::vector<double> seconds;
};

} // namespace

namespace {

// What formatting costs beside reading: each subcommand and `free --count`
// (which prints one number) on the same saved document, in turn.
void print_output_share(const std::string &basil, const std::string &document,
                        const std::vector<measured> &runs, int rounds)
{
	const std::vector<std::string> from = {"--protocol", "3.1", "--from", document};
	auto with_from = [&](std::vector<std::string> args) {
		// Options go between the program and its subcommand: basil free --count becomes basil
		// --protocol 3.1 --from DOCUMENT free --count. The lambda works on its own copy, so the
		// caller's list stays as it was.
		args.insert(args.begin() + 1, from.begin(), from.end());
		return args;
	};
	const std::vector<std::string> floor = with_from({basil, "free", "--count"});
	printf("  output share, from the saved document (subcommand / free --count - 1, "
	       "of wall and of CPU time; target 0.10 for nodes -l -o json and metrics):\n");
	for (const measured &m : runs) {
		std::vector<double> share, cpu_share;
		for (int i = 0; i < rounds; i++) {
			// The floor is run anew before each sample, so both halves of a ratio meet about the
			// same load.
			const run_cost base = run_measured(floor, {});
			const run_cost cost = run_measured(with_from(m.args), {});
			// The part above the floor: 55 ms against 50 ms gives 0.10.
			share.push_back(cost.seconds / base.seconds - 1);
			cpu_share.push_back(cost.cpu_seconds / base.cpu_seconds - 1);
		}
		printf("  %-20s %10.3f %10.3f\n", m.label, median(share), median(cpu_share));
	}
}

} // namespace

void bench_basil_e2e(const std::string &bin_dir, const std::vector<std::string> &env,
                     const std::string &document, int rounds)
{
	const std::string status = bin_dir + "/basil-status", basil = bin_dir + "/basil";
	// A bench without the program built is skipped, not failed.
	if (access(basil.c_str(), X_OK) < 0) {
		printf("\nbasil end to end: no %s, skipped\n", basil.c_str());
		return;
	}
	// The row forms write as they go, like JSON: their peak memory is the
	// inventory's, not a copy of every cell.
	std::vector<measured> runs = {
		measured("nodes -l -o json", {basil, "nodes", "-l", "-o", "json"}, 1.10, 1.05),
		measured("nodes -l -o csv", {basil, "nodes", "-l", "-o", "csv"}, 1.10, 1.05),
		measured("nodes -l", {basil, "nodes", "-l"}, 1.20, 1.05),
		measured("reservations -o csv", {basil, "reservations", "-o", "csv"}, 1.10, 1.05),
		measured("metrics", {basil, "metrics"}, 1.10, 1.20),
		measured("free", {basil, "free"}, 1.03, 1.20),
		measured("summary", {basil, "summary"}, 1.03, 1.20),
	};
	// These results are thrown away; they keep the first round from paying alone for files not yet
	// in the page cache.
	for (measured &m : runs)
		run_measured(m.args, env); // warm-up
	std::vector<double> status_seconds;
	// Rounds outside and subcommands inside spread the samples of each subcommand over the whole
	// bench, so a short burst of load does not fall on one of them alone.
	for (int i = 0; i < rounds; i++) {
		for (measured &m : runs) {
			// basil-status right before each, so that both see the same load.
			const run_cost base = run_measured({status}, env);
			const run_cost cost = run_measured(m.args, env);
			// Gathers a sample from every pair, so the reference time printed below is a median
			// over rounds times the number of subcommands.
			status_seconds.push_back(base.seconds);
			m.seconds.push_back(cost.seconds);
			// Divided pair by pair, with the median taken later, so that one disturbed pair hardly
			// moves the result.
			m.time_ratio.push_back(cost.seconds / base.seconds);
			m.cpu_ratio.push_back(cost.cpu_seconds / base.cpu_seconds);
			m.memory_ratio.push_back(static_cast<double>(cost.max_rss_kib) /
			                         static_cast<double>(base.max_rss_kib));
		}
	}
	printf("\nbasil end to end against basil-status (median of %d interleaved pairs; "
	       "basil-status %.2f ms; targets of time and peak memory as given)\n",
	       rounds, median(status_seconds) * 1e3);
	printf("  %-20s %10s %10s %10s %7s %10s %7s\n", "subcommand", "ms", "time", "cpu",
	       "target", "memory", "target");
	// Time and memory must both keep to their targets, equality included, or the row ends in
	// "over"; the CPU ratio is printed but not judged. With a target of 1.10, a median of 1.12 is
	// over.
	for (measured &m : runs) {
		const double t = median(m.time_ratio), mem = median(m.memory_ratio);
		printf("  %-20s %10.2f %10.3f %10.3f %7.2f %10.3f %7.2f%s\n", m.label,
		       median(m.seconds) * 1e3, t, median(m.cpu_ratio), m.time_target, mem,
		       m.memory_target,
		       t <= m.time_target && mem <= m.memory_target ? "" : "  over");
	}
	print_output_share(basil, document, runs, rounds);
}

} // namespace bench
} // namespace basil
