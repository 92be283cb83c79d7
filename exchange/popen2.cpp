#include "exchange/popen2.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace basil {

int fd_above_stdio(int *fd) noexcept
{
	if (*fd > 2)
		return 0;
	int copy = fcntl(*fd, F_DUPFD, 3);
	if (copy < 0)
		return -1;
	if (close(*fd) < 0)
		return -1;
	*fd = copy;
	return 0;
}

int fd_to_devnull(int fd) noexcept
{
	int null_fd = open("/dev/null", O_RDWR);
	if (null_fd < 0)
		return -1;
	if (null_fd == fd)
		return 0;
	if (dup2(null_fd, fd) < 0)
		return -1;
	return close(null_fd);
}

namespace {

void close_pair(const int pair[2]) noexcept
{
	int saved = errno;
	close(pair[0]);
	close(pair[1]);
	errno = saved;
}

// Every signal back to its default disposition, then an empty mask: in
// this order, so that a signal already pending cannot reach a handler of
// the parent in the child.  SIGKILL and SIGSTOP cannot be changed, and the
// few signals the C library keeps for itself refuse the change, which is
// harmless.
void reset_signals() noexcept
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			sigaction(sig, &dfl, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Only async-signal-safe calls from here to the exec: the parent may hold
// locks that no thread of the child will ever release.
[[noreturn]] void run_child(const char *path, const char *arg, int request[2],
                            int response[2], bool stderr_to_devnull) noexcept
{
	close(request[1]);
	close(response[0]);
	if (fd_above_stdio(&request[0]) || dup2(request[0], 0) != 0)
		_exit(127);
	close(request[0]);
	if (fd_above_stdio(&response[1]) || dup2(response[1], 1) != 1)
		_exit(127);
	close(response[1]);
	if (stderr_to_devnull && fd_to_devnull(2))
		_exit(127);

	reset_signals();
	char *const argv[] = {const_cast<char *>(path), const_cast<char *>(arg),
	                      nullptr};
	execv(path, argv);
	_exit(1);
}

// Holds every signal back in the calling thread across the fork, so that no
// handler of the parent runs in the child before the child has reset them.
class all_signals_held {
public:
	all_signals_held() noexcept
	{
		sigset_t all;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &old_);
	}
	~all_signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
	all_signals_held(const all_signals_held &) = delete;
	all_signals_held &operator=(const all_signals_held &) = delete;

private:
	sigset_t old_;
};

pid_t fork_held() noexcept
{
	all_signals_held held;
	return fork();
}

} // namespace

pid_t spawn_client(const char *path, const char *arg, int *to_child,
                   int *from_child, bool stderr_to_devnull) noexcept
{
	int request[2], response[2];
	if (pipe2(request, O_CLOEXEC) < 0)
		return -1;
	if (pipe2(response, O_CLOEXEC) < 0) {
		close_pair(request);
		return -1;
	}
	pid_t pid = fork_held();
	if (pid < 0) {
		close_pair(request);
		close_pair(response);
		return -1;
	}
	if (pid == 0)
		run_child(path, arg, request, response, stderr_to_devnull);

	close(request[0]);
	close(response[1]);
	*to_child = request[1];
	*from_child = response[0];
	return pid;
}

pid_t popen2(const char *path, int *to_child, int *from_child,
             bool stderr_to_devnull) noexcept
{
	if (access(path, X_OK) < 0)
		return -1;
	return spawn_client(path, nullptr, to_child, from_child, stderr_to_devnull);
}

uint8_t wait_child_status(pid_t pid) noexcept
{
	int status = 0;
	pid_t rc;
	do
		rc = waitpid(pid, &status, 0);
	while (rc < 0 && errno == EINTR);
	if (rc < 0)
		return 255;

	errno = 0;
	if (WIFSIGNALED(status))
		return static_cast<uint8_t>(0x80 | (WTERMSIG(status) & 0x7f));
	if (!WIFEXITED(status))
		return 255;
	if (WEXITSTATUS(status) == 127) {
		errno = ENOENT;
		return 255;
	}
	return static_cast<uint8_t>(WEXITSTATUS(status));
}

} // namespace basil
