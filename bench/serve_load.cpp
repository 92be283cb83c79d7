/*
 * Measures how many requests per second basil serve answers, how long each takes and how much
 * memory it peaks at, with a group of keep-alive clients asking at once. It spawns the service on
 * a port the kernel picks, learns that port from the service's log and waits until it reports
 * healthy. One thread per client then sends requests over its own connection until a shared
 * deadline, writing to a result slot no other thread touches. The slots are merged by path after
 * the threads have joined, and one run of basil-status supplies the memory figure to compare with.
 */
#include "bench/serve_load.h"

#include "bench/bench.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace basil {
namespace bench {

namespace {

constexpr size_t clients = 64;

// Seconds on the monotonic clock, so setting the system time cannot distort a latency or a
// deadline; only differences between two calls mean anything.
double now() noexcept
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// Spawns argv with env added; its standard error into *err_fd when given.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &add, int *err_fd)
{
	std::vector<std::string> env = environment_with(add);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	int p[2] = {-1, -1};
	if (err_fd && pipe(p) == 0) {
		// The child gets the pipe's write end as standard error and drops the read end.
		posix_spawn_file_actions_adddup2(&actions, p[1], STDERR_FILENO);
		posix_spawn_file_actions_addclose(&actions, p[0]);
	}
	std::vector<char *> args = c_strings(argv), envp = c_strings(env);
	pid_t pid = -1;
	if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&actions);
	if (err_fd) {
		// The parent must give up its write end: while it held one, a reader of *err_fd would
		// never see end of file, even after the child exits.
		close(p[1]);
		*err_fd = p[0];
	}
	return pid;
}

// The port from the service's "serving on http://127.0.0.1:PORT/" line.
int read_port(int fd)
{
	std::string log;
	char buf[512];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		log.append(buf, static_cast<size_t>(n));
		// The address prefix is 17 characters long, so the port starts at `at + 17`. The slash
		// after it must have arrived too: a read may stop inside the number, and 4012 of 40123/
		// would pass for a port.
		const size_t at = log.find("http://127.0.0.1:");
		if (at != std::string::npos && log.find('/', at + 17) != std::string::npos)
			return atoi(log.c_str() + at + 17);
	}
	return -1;
}

// A keep-alive HTTP/1.1 connection asking one path again and again.
class client {
public:
	explicit client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const int one = 1;
		setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		// A failed connect leaves fd_ at -1, which get() reports as status 0.
		if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
			close(fd_);
			fd_ = -1;
		}
	}
	~client()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// The status of one GET, 0 when the connection failed.
	int get(const std::string &path, std::string *body)
	{
		const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
		if (fd_ < 0 || write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
			return 0;
		// Reads until the blank line that ends the headers; `end` is then the offset of that line
		// break pair.
		size_t end;
		while ((end = in_.find("\r\n\r\n")) == std::string::npos)
			if (!fill())
				return 0;
		// "HTTP/1.1 " takes 9 characters, so the status code begins at offset 9.
		const int status = atoi(in_.c_str() + 9);
		// The header name is matched in any case, and only before `end`, so that the same words in
		// a body do not count. Without the header the body is taken as empty.
		const char *len = strcasestr(in_.c_str(), "\r\ncontent-length:");
		const size_t size = len && len < in_.c_str() + end ? strtoul(len + 17, nullptr, 10) : 0;
		while (in_.size() < end + 4 + size)
			if (!fill())
				return 0;
		if (body)
			body->assign(in_, end + 4, size);
		// Drops exactly one response; bytes beyond it stay in in_ for the next call.
		in_.erase(0, end + 4 + size);
		return status;
	}

private:
	bool fill()
	{
		char buf[1 << 16];
		const ssize_t n = read(fd_, buf, sizeof buf);
		if (n <= 0)
			return false;
		in_.append(buf, static_cast<size_t>(n));
		return true;
	}
	int fd_;
	std::string in_;
};

double metric(int port, const char *name)
{
	client c(port);
	std::string body;
	if (c.get("/metrics", &body) != 200)
		return -1;
	// The line break before and the space after the name make it match a whole sample name at the
	// start of a line, not a longer name or a comment line. Gives -1 when it is not found.
	const std::string key = std::string("\n") + name + " ";
	const size_t at = body.find(key);
	return at == std::string::npos ? -1 : atof(body.c_str() + at + key.size());
}

bool wait_healthy(int port, double seconds)
{
	const double end = now() + seconds;
	// Each try opens a new connection, since a client whose connect was refused stays unusable.
	while (now() < end) {
		client c(port);
		if (c.get("/healthz", nullptr) == 200)
			return true;
		usleep(100000);
	}
	return false;
}

struct path_result {
	std::vector<double> latencies; // seconds
	long failed = 0;
};

void load(int port, const std::string &path, double until, path_result *r)
{
	client c(port);
	std::string body;
	while (now() < until) {
		const double start = now();
		if (c.get(path, &body) != 200) {
			// A failure ends this client's run, so `failed` is at most 1 per client.
			r->failed++;
			return;
		}
		r->latencies.push_back(now() - start);
	}
}

// Sorts v in place and takes the element at p times its size: of 100 latencies, p 0.99 gives index
// 99, the largest. The cap keeps the index within the vector.
double percentile(std::vector<double> &v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// VmHWM is the peak resident size in KiB, the same unit as ru_maxrss on Linux, so the two can be
// divided.
long peak_kib(pid_t pid)
{
	char path[64], line[256];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *fp = fopen(path, "r");
	long kib = -1;
	while (fp && fgets(line, sizeof line, fp))
		if (strncmp(line, "VmHWM:", 6) == 0)
			kib = atol(line + 6);
	if (fp)
		fclose(fp);
	return kib;
}

long status_peak_kib(const std::string &status, const std::vector<std::string> &env)
{
	const pid_t pid = spawn({status}, env, nullptr);
	int st;
	rusage ru{};
	if (pid < 0 || wait4(pid, &st, 0, &ru) < 0)
		return -1;
	return ru.ru_maxrss;
}

// Client i asks paths[i % paths.size()] until `seconds` have passed.
std::vector<path_result> run_clients(int port, int seconds, const std::vector<std::string> &paths)
{
	// Sized before the threads start and not resized after, so the pointers handed to them stay
	// valid.
	std::vector<path_result> results(clients);
	std::vector<std::thread> threads;
	const double until = now() + seconds;
	for (size_t i = 0; i < clients; i++)
		threads.emplace_back(load, port, paths[i % paths.size()], until, &results[i]);
	for (std::thread &t : threads)
		t.join();
	return results;
}

void print_results(std::vector<path_result> &results, int seconds,
                   const std::vector<std::string> &paths)
{
	long total = 0;
	for (size_t p = 0; p < paths.size(); p++) {
		std::vector<double> all;
		long failed = 0;
		// Undoes the dealing out in run_clients: with two paths, path 0 gets clients 0, 2, 4 ...
		// and path 1 gets 1, 3, 5 ..., 32 each.
		for (size_t i = p; i < results.size(); i += paths.size()) {
			all.insert(all.end(), results[i].latencies.begin(), results[i].latencies.end());
			failed += results[i].failed;
		}
		total += static_cast<long>(all.size());
		printf("  %-16s %9.0f req/s  p50 %8.3f ms  p99 %8.3f ms  failed %ld%s\n",
		       paths[p].c_str(), static_cast<double>(all.size()) / seconds,
		       percentile(all, 0.50) * 1e3, percentile(all, 0.99) * 1e3, failed,
		       paths[p] == "/metrics" && percentile(all, 0.99) > 0.005 ? "  (target p99 5 ms)"
		                                                                : "");
	}
	if (paths.size() > 1)
		printf("  all              %9.0f req/s\n", static_cast<double>(total) / seconds);
}

} // namespace

void bench_serve_load(const std::string &bin_dir, const std::vector<std::string> &env,
                      int seconds)
{
	const std::string basil = bin_dir + "/basil";
	int err = -1;
	const pid_t pid = spawn({basil, "serve", "--listen", "127.0.0.1:0", "--interval", "2",
	                         "--max-per-client", "512"},
	                        env, &err);
	const int port = pid > 0 ? read_port(err) : -1;
	if (port <= 0 || !wait_healthy(port, 120)) {
		printf("\nbasil serve under load: the service did not start, skipped\n");
		if (pid > 0)
			kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
		return;
	}
	// The rest of its log is not read: a pipe it can fill would stop it.
	const int devnull = open("/dev/null", O_WRONLY);
	// Ends when the service exits and its end of the pipe closes.
	std::thread drain([err, devnull] {
		char buf[4096];
		while (read(err, buf, sizeof buf) > 0) {
		}
		close(devnull);
	});
	// Half the clients on each path, as monitoring and dashboards ask
	// together; then every client on /metrics alone.  Fetches go on
	// throughout.
	const std::vector<std::string> mixed = {"/metrics", "/api/v1/nodes"}, alone = {"/metrics"};
	double fetches_before = metric(port, "basil_fetches_total");
	std::vector<path_result> both = run_clients(port, seconds, mixed);
	const double fetches_both = metric(port, "basil_fetches_total") - fetches_before;
	fetches_before = metric(port, "basil_fetches_total");
	std::vector<path_result> metrics_only = run_clients(port, seconds, alone);
	const double fetches_alone = metric(port, "basil_fetches_total") - fetches_before;
	// Read while the service still runs, as its memory figures in /proc go when it exits.
	const long serve_kib = peak_kib(pid);
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
	// Joined after the service is gone, and err closed only after that, so the thread never reads
	// a closed descriptor.
	drain.join();
	close(err);
	const long status_kib = status_peak_kib(bin_dir + "/basil-status", env);
	printf("\nbasil serve under load: %zu keep-alive clients for %d s on loopback, %u cores, "
	       "%.0f fetches meanwhile\n",
	       clients, seconds, std::thread::hardware_concurrency(), fetches_both);
	print_results(both, seconds, mixed);
	printf("  then all %zu on /metrics for %d s, %.0f fetches meanwhile:\n", clients, seconds,
	       fetches_alone);
	print_results(metrics_only, seconds, alone);
	printf("  peak memory: basil serve %.1f MB, basil-status %.1f MB, ratio %.2f "
	       "(target 2.50)\n",
	       serve_kib / 1024.0, status_kib / 1024.0,
	       status_kib > 0 ? static_cast<double>(serve_kib) / static_cast<double>(status_kib) : 0);
}

} // namespace bench
} // namespace basil
