// The client process: its start (popen2), its clean state, its end folded
// into a status, the descriptor services, and the ordering query.
#include "basil.h"
#include "exchange/popen2.h"
#include "exchange/request.h"
#include "exchange_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace basil_test;

TEST(ChildStatus, FoldsEveryEnd)
{
	struct Row {
		int exit_code; // -1: killed by `signal`
		int signal;
		uint8_t status;
		int error;
	};
	const Row rows[] = {
		{0, 0, 0, 0}, {3, 0, 3, 0}, {255, 0, 255, 0}, {127, 0, 255, ENOENT},
		{-1, SIGKILL, 137, 0}, {-1, SIGSEGV, 139, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.exit_code < 0 ? row.signal : row.exit_code);
		pid_t pid = fork();
		if (pid == 0) {
			if (row.exit_code < 0) {
				signal(row.signal, SIG_DFL);
				raise(row.signal);
			}
			_exit(row.exit_code);
		}
		errno = EBADF;
		EXPECT_EQ(basil::wait_child_status(pid), row.status);
		EXPECT_EQ(errno, row.error);
	}
	EXPECT_EQ(basil::wait_child_status(getpid()), 255);
	EXPECT_EQ(errno, ECHILD);
}

// Runs in a child of the test with 0, 1 and 2 closed: the pipes land on low
// numbers, and the client must still read and write through them.
[[noreturn]] void echo_with_stdio_closed()
{
	close(0);
	close(1);
	close(2);
	int in = -1;
	int out = -1;
	pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	if (pid < 0 || write(in, "ping", 4) != 4)
		_exit(2);
	close(in);
	char buf[16] = {};
	ssize_t n = read(out, buf, sizeof buf);
	close(out);
	bool reaped = basil::wait_child_status(pid) == 0;
	_exit(n == 4 && memcmp(buf, "ping", 4) == 0 && reaped ? 0 : 3);
}

TEST(Popen2, StandardDescriptorsClosedInTheParent)
{
	setenv("FAKE_CLIENT_ECHO", "1", 1);
	EXPECT_EXIT(echo_with_stdio_closed(), testing::ExitedWithCode(0), "");
	unsetenv("FAKE_CLIENT_ECHO");
}

TEST(Popen2, FailsWithoutAnExecutable)
{
	int in = -7, out = -7;
	EXPECT_EQ(basil::popen2("/nonexistent/client", &in, &out, true), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(in, -7);
	EXPECT_EQ(out, -7);
}

TEST(FdServices, MoveAboveStdioAndToDevNull)
{
	int fd = 5;
	EXPECT_EQ(basil::fd_above_stdio(&fd), 0);
	EXPECT_EQ(fd, 5); // left alone above 2

	// Each standard descriptor in turn is closed, so that a new pipe takes
	// its number.
	for (int low : {0, 1, 2}) {
		SCOPED_TRACE(low);
		EXPECT_EXIT(
			{
				close(low);
				int p[2];
				if (pipe(p) < 0 || p[0] != low)
					_exit(2);
				int moved = p[0];
				bool ok = basil::fd_above_stdio(&moved) == 0 && moved >= 3 &&
				          fcntl(low, F_GETFD) < 0 && fcntl(moved, F_GETFD) >= 0 &&
				          basil::fd_to_devnull(low) == 0 && fcntl(low, F_GETFD) >= 0;
				_exit(ok ? 0 : 3);
			},
			testing::ExitedWithCode(0), "");
	}
}

TEST(OrderClause, FirstLineOfTheClient)
{
	struct Row {
		std::string output;
		std::string clause;
	};
	const Row rows[] = {
		{"node_id\nsecond\n", "ORDER BY node_id\n"},
		{"x", "ORDER BY x"},
		{std::string(300, 'a') + "\n", "ORDER BY " + std::string(246, 'a')},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.output);
		ClientEnv env;
		env.set("FAKE_CLIENT_ORDER", row.output);
		EXPECT_EQ(basil_order_clause(), row.clause);
	}
	ClientEnv env;
	env.set("FAKE_CLIENT_ORDER", "");
	stderr_capture capture;
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_EQ(capture.release(), std::string(program_invocation_short_name) +
	                                 ": can not read output from '" + fake_client + " -Q'\n");
}


// The client starts with every signal at its default and none blocked, and
// with no descriptor of the caller but those the caller lets it inherit.
[[noreturn]] void start_client_from_a_messy_parent(const std::string &state)
{
	for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD})
		signal(sig, SIG_IGN);
	sigset_t blocked;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGUSR2);
	sigaddset(&blocked, SIGALRM);
	sigprocmask(SIG_BLOCK, &blocked, nullptr);
	std::string expected = "SigIgn:\t0000000000000000\nSigBlk:\t0000000000000000\nfds 0 1 2";
	for (int fd : open_fds())
		if (fd > 2 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
			expected += " " + std::to_string(fd);
	expected += "\n";
	setenv("FAKE_CLIENT_STATE_OUT", state.c_str(), 1);
	int in = -1, out = -1;
	pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	bool cloexec = (fcntl(in, F_GETFD) & FD_CLOEXEC) && (fcntl(out, F_GETFD) & FD_CLOEXEC);
	close(in);
	close(out);
	basil::wait_child_status(pid);
	std::string got = read_file(state);
	fprintf(stderr, "got:\n%sexpected:\n%s", got.c_str(), expected.c_str());
	_exit(cloexec && got == expected ? 0 : 3);
}

TEST(Popen2, ClientStartsClean)
{
	Scratch scratch;
	EXPECT_EXIT(start_client_from_a_messy_parent(scratch.path("state")),
	            testing::ExitedWithCode(0), "");
}

// Where popen2 runs short: `free_fds` descriptor numbers left below the
// limit of open files (-1: no limit set), or no process to fork.
struct Shortage {
	const char *what;
	int free_fds;
	bool no_fork;
	int error;
};

// Lowers the limit of open files so that exactly n numbers stay free below
// it: the n lowest free ones.
bool leave_free_fds(int n)
{
	std::vector<int> taken;
	for (int i = 0; i < n; i++)
		taken.push_back(open("/dev/null", O_RDONLY));
	const int highest = taken.empty() ? 0 : taken.back();
	for (int fd : taken)
		close(fd);
	rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	limit.rlim_cur = static_cast<rlim_t>(highest + 1);
	return highest >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Leaves no process to fork: as a user of its own (root may exceed the
// limit), with a limit of none.  Dumpable again, so that /proc/self/fd
// stays readable after the change of user.
bool leave_no_process()
{
	if (getuid() == 0 && setuid(65534) != 0)
		return false;
	prctl(PR_SET_DUMPABLE, 1);
	rlimit none = {0, 0};
	return setrlimit(RLIMIT_NPROC, &none) == 0;
}

// Runs in a child of the test, so that the limits end with it.
[[noreturn]] void popen2_short_of(const Shortage &s)
{
	rlimit files;
	getrlimit(RLIMIT_NOFILE, &files);
	const std::set<int> before = open_fds();
	if ((s.free_fds >= 0 && !leave_free_fds(s.free_fds)) || (s.no_fork && !leave_no_process())) {
		fprintf(stderr, "can not set the limit: %s\n", strerror(errno));
		_exit(2);
	}
	int in = -7, out = -7;
	errno = 0;
	const pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	const int error = errno;
	setrlimit(RLIMIT_NOFILE, &files);
	const bool same_fds = open_fds() == before;
	fprintf(stderr, "pid %d, errno %d (%s), in %d, out %d, same descriptors %d\n", int(pid),
	        error, strerror(error), in, out, same_fds);
	_exit(pid == -1 && error == s.error && in == -7 && out == -7 && same_fds ? 0 : 3);
}

TEST(Popen2, NothingLeftOpenWhenAPipeOrTheForkFails)
{
	const Shortage rows[] = {
		{"no room for the first pipe", 1, false, EMFILE},
		{"room for the first pipe only", 2, false, EMFILE},
		{"room for the first pipe and one more", 3, false, EMFILE},
		{"no process to fork", -1, true, EAGAIN},
	};
	for (const Shortage &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EXIT(popen2_short_of(row), testing::ExitedWithCode(0), "");
	}
}

TEST(OrderClause, RunsTheClientWithoutAShell)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	// A name the shell would split and run in two parts.
	std::string client = scratch.path("fake client;false");
	ASSERT_EQ(symlink(fake_client.c_str(), client.c_str()), 0);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	env.set("FAKE_CLIENT_ORDER", "node_id\n");
	env.set("FAKE_CLIENT_ARGS_OUT", scratch.path("args"));
	EXPECT_STREQ(basil_order_clause(), "ORDER BY node_id\n");
	EXPECT_EQ(read_file(scratch.path("args")), client + "\n-Q\n");
	EXPECT_TRUE(settings.warnings.empty());

	// A client gone since it was set runs and prints nothing.
	unlink(client.c_str());
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_EQ(settings.warnings,
	          std::vector<std::string>{"can not read output from '" + client + " -Q'"});
	EXPECT_TRUE(no_child_left());
}

TEST(OrderClause, ClientThatDoesNotAnswerIsEnded)
{
	Settings settings;
	ClientEnv env;
	env.set("FAKE_CLIENT_ORDER", "node_id\n");
	env.set("FAKE_CLIENT_STALL", "30");
	basil_set_timeout(1);
	std::set<int> fds = open_fds();
	auto start = std::chrono::steady_clock::now();
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_LT(seconds_since(start), 2.5);
	EXPECT_EQ(settings.warnings, std::vector<std::string>{"'" + fake_client +
	                                                      " -Q' did not answer within 1 seconds"});
	EXPECT_EQ(open_fds(), fds);
	EXPECT_TRUE(no_child_left());
}

} // namespace
