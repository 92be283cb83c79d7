// The programs basil-bench runs: basil-sim to write documents, basil-status
// end to end, and itself for a measurement in a fresh process.
#include "bench/bench.h"

#include "common/diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace basil {
namespace bench {

namespace {

// argv as execv wants it; the strings stay owned by the caller.
std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const std::string &arg : argv)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);
	return args;
}

// Our environment with the NAME=VALUE additions, replacing entries of the
// same name.
std::vector<std::string> child_environment(const std::vector<std::string> &add)
{
	std::vector<std::string> env;
	// The compared name keeps its '=', so an addition "TMP=x" replaces "TMP=/a" but leaves
	// "TMPDIR=/b" in place. The additions go in whole at the end, so two of the same name in `add`
	// would both be passed on.
	for (char **e = environ; *e; e++) {
		const std::string entry = *e;
		const std::string name = entry.substr(0, entry.find('=') + 1);
		const bool replaced = std::any_of(add.begin(), add.end(), [&](const std::string &a) {
			return a.compare(0, name.size(), name) == 0;
		});
		if (!replaced)
			env.push_back(entry);
	}
	env.insert(env.end(), add.begin(), add.end());
	return env;
}

// Everything is prepared before fork, so that the child only makes
// async-signal-safe calls.
struct child_plan {
	child_plan(const std::vector<std::string> &argv,
	           const std::vector<std::string> &add_env)
		: env_text(child_environment(add_env)), args(exec_args(argv)),
		  envp(exec_args(env_text))
	{
	}
	// Keep env_text declared before envp: members are initialised in this order, and envp holds
	// pointers into env_text's strings. args points into the caller's argv, which must therefore
	// outlive the plan. A copied plan would still point into the original's strings.
	std::vector<std::string> env_text;
	std::vector<char *> args;
	std::vector<char *> envp;
	int out_fd = -1; // becomes standard output when >= 0
};

pid_t start_child(child_plan &plan)
{
	const pid_t pid = fork();
	if (pid < 0)
		fatal("fork: %s", strerror(errno));
	if (pid > 0)
		return pid;
	// dup2 gives descriptor 1 without the close-on-exec flag, so standard output survives execve
	// while the O_CLOEXEC original is closed by it.
	if (plan.out_fd >= 0 && dup2(plan.out_fd, STDOUT_FILENO) < 0)
		_exit(126);
	execve(plan.args[0], plan.args.data(), plan.envp.data());
	// _exit skips the atexit handlers and stdio buffers inherited from the parent; exit here could
	// remove the benchmark's temporary directory or print buffered text twice. wait_success then
	// reports 127 for a failed execve and 126 for a failed dup2.
	_exit(127);
}

void wait_success(pid_t pid, const std::string &program)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fatal("waitpid: %s", strerror(errno));
	if (WIFSIGNALED(status))
		fatal("%s ended by signal %d", program.c_str(), WTERMSIG(status));
	if (WEXITSTATUS(status) != 0)
		fatal("%s exited with status %d", program.c_str(), WEXITSTATUS(status));
}

} // namespace

void run_to_file(const std::vector<std::string> &argv,
                 const std::vector<std::string> &env, const std::string &out_path)
{
	child_plan plan(argv, env);
	if (!out_path.empty()) {
		plan.out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
		                   0644);
		if (plan.out_fd < 0)
			fatal("can not create '%s': %s", out_path.c_str(), strerror(errno));
	}
	const pid_t pid = start_child(plan);
	if (plan.out_fd >= 0)
		close(plan.out_fd);
	wait_success(pid, argv[0]);
}

std::string run_capture(const std::vector<std::string> &argv)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		fatal("pipe: %s", strerror(errno));
	child_plan plan(argv, {});
	plan.out_fd = fds[1];
	const pid_t pid = start_child(plan);
	// While the parent holds a write end, read never reports end of file and the loop below would
	// not finish.
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t len;
	// An interrupted read gives -1 with EINTR, which passes both tests below and simply reads
	// again.
	while ((len = read(fds[0], buf, sizeof buf)) != 0) {
		if (len < 0 && errno != EINTR)
			fatal("read from %s: %s", argv[0].c_str(), strerror(errno));
		if (len > 0)
			out.append(buf, static_cast<size_t>(len));
	}
	close(fds[0]);
	// Reaping comes after the pipe is drained: a child with more output than the pipe holds would
	// block in write, and waiting first would deadlock.
	wait_success(pid, argv[0]);
	return out;
}

double run_timed(const std::vector<std::string> &argv,
                 const std::vector<std::string> &env)
{
	const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null_fd < 0)
		fatal("can not open /dev/null: %s", strerror(errno));
	child_plan plan(argv, env);
	plan.out_fd = null_fd;
	// The clock starts after the plan is built, so copying the environment is not counted, while
	// fork, execve and reaping are.
	const double start = now_seconds();
	const pid_t pid = start_child(plan);
	close(null_fd);
	wait_success(pid, argv[0]);
	return now_seconds() - start;
}

std::vector<double> ratios(const std::vector<double> &num, const std::vector<double> &den)
{
	std::vector<double> out;
	for (size_t i = 0; i < num.size() && i < den.size(); i++)
		out.push_back(num[i] / den[i]);
	return out;
}

// Taken by value because sorting reorders it. For {3, 1, 10, 2} the sorted middle pair is 2 and 3,
// giving 2.5; no values give 0.
double median(std::vector<double> values)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	const size_t mid = values.size() / 2;
	return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace bench
} // namespace basil
