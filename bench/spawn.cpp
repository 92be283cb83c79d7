// What starting a client costs a caller that holds much memory, fork
// against posix_spawn, and what the size of the response pipe costs an
// exchange that reads a large inventory.
#include "bench/bench.h"

#include "common/diag.h"
#include "exchange/popen2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace basil {
namespace bench {
namespace {

constexpr size_t held_bytes = size_t(1) << 30;
const char true_program[] = "/bin/true";

void reap(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fatal("waitpid: %s", strerror(errno));
}

// The way the client was started before: fork, then exec in the child.
double start_by_fork()
{
	const double start = now_seconds();
	const pid_t pid = fork();
	if (pid < 0)
		fatal("fork: %s", strerror(errno));
	if (pid == 0) {
		char *const argv[] = {const_cast<char *>(true_program), nullptr};
		execv(true_program, argv);
		_exit(127);
	}
	reap(pid);
	return now_seconds() - start;
}

// The way it is started now, pipes and all.
double start_by_spawn()
{
	const double start = now_seconds();
	int in = -1, out = -1;
	const pid_t pid = spawn_client(true_program, &in, &out, spawn_options{});
	if (pid < 0)
		fatal("spawn_client: %s", strerror(errno));
	close(in);
	close(out);
	reap(pid);
	return now_seconds() - start;
}

void bench_start(int rounds)
{
	char *held = static_cast<char *>(malloc(held_bytes));
	if (!held)
		fatal("can not hold 1 GiB");
	memset(held, 1, held_bytes); // every page resident
	std::vector<double> forked, spawned;
	for (int i = 0; i < rounds; i++) {
		forked.push_back(start_by_fork());
		spawned.push_back(start_by_spawn());
	}
	free(held);
	printf("\nstarting a client from a parent holding 1 GiB (/bin/true, start to "
	       "reaping), rounds: %d\n",
	       rounds);
	printf("  fork + exec %.3f ms, posix_spawn %.3f ms\n", median(forked) * 1e3,
	       median(spawned) * 1e3);
}

double seconds_of(const timeval &tv)
{
	return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

struct exchange_cost {
	double wall, self_sys, child_sys;
};

// One full inventory fetch from a client that writes the document.
exchange_cost fetch_once(long nodes)
{
	rusage self0, child0, self1, child1;
	getrusage(RUSAGE_SELF, &self0);
	getrusage(RUSAGE_CHILDREN, &child0);
	const double start = now_seconds();
	basil_inventory *inv = basil_fetch_full_inventory(BV_3_1);
	const double wall = now_seconds() - start;
	getrusage(RUSAGE_SELF, &self1);
	getrusage(RUSAGE_CHILDREN, &child1);
	if (!inv || basil_node_count(inv) != static_cast<uint32_t>(nodes))
		fatal("the fetch did not give %ld nodes", nodes);
	free_inventory(inv);
	return {wall, seconds_of(self1.ru_stime) - seconds_of(self0.ru_stime),
	        seconds_of(child1.ru_stime) - seconds_of(child0.ru_stime)};
}

void bench_pipe(const std::string &document, long nodes, int rounds)
{
	char dir[] = "/tmp/basil-bench-pipe.XXXXXX";
	if (!mkdtemp(dir))
		fatal("mkdtemp: %s", strerror(errno));
	const std::string client = std::string(dir) + "/client";
	if (FILE *fp = fopen(client.c_str(), "w")) {
		fprintf(fp, "#!/bin/sh\nexec cat '%s'\n", document.c_str());
		fclose(fp);
	}
	chmod(client.c_str(), 0755);
	if (basil_set_client_path(client.c_str()) < 0)
		fatal("can not use '%s': %s", client.c_str(), strerror(errno));
	printf("\na full inventory of %ld nodes through the response pipe, at its "
	       "default size and at 1 MiB (F_SETPIPE_SZ), rounds: %d\n",
	       nodes, rounds);
	// The two sizes take turns in every round, so that a change of the
	// machine's load falls on both.
	const int sizes[] = {0, 1 << 20};
	std::vector<double> wall[2], self_sys[2], child_sys[2];
	for (int i = -1; i < rounds; i++) {
		for (int k = 0; k < 2; k++) {
			set_response_pipe_size(sizes[k]);
			const exchange_cost c = fetch_once(nodes);
			if (i < 0)
				continue; // warm-up
			wall[k].push_back(c.wall);
			self_sys[k].push_back(c.self_sys);
			child_sys[k].push_back(c.child_sys);
		}
	}
	for (int k = 0; k < 2; k++)
		printf("  %-8s wall %.1f ms, system time: reader %.1f ms, client %.1f ms\n",
		       sizes[k] ? "1 MiB" : "default", median(wall[k]) * 1e3,
		       median(self_sys[k]) * 1e3, median(child_sys[k]) * 1e3);
	printf("  ratio of the wall times (1 MiB / default, median per round) %.3f\n",
	       median(ratios(wall[1], wall[0])));
	set_response_pipe_size(0);
	basil_set_client_path(nullptr);
	unlink(client.c_str());
	rmdir(dir);
}

} // namespace

void run_children(const std::string &document, long nodes, int rounds)
{
	bench_start(rounds);
	if (!document.empty())
		bench_pipe(document, nodes, rounds);
	fflush(stdout);
}

} // namespace bench
} // namespace basil
