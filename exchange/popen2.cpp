#include "exchange/popen2.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace basil {

int fd_above_stdio(int *fd) noexcept
{
	if (*fd > 2)
		return 0;
	const int flags = fcntl(*fd, F_GETFD);
	if (flags < 0)
		return -1;
	int copy = fcntl(*fd, (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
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

// A response pipe of 1 MiB lets the client write ahead of the parse: a
// full inventory of 27,000 nodes (105 MB) arrives 3 to 6% sooner than
// through the default 64 KiB (basil-bench --children).  Where the kernel
// refuses it (beyond /proc/sys/fs/pipe-max-size for an unprivileged user)
// the pipe keeps its default size.
std::atomic<int> response_pipe_size{1 << 20};

void close_pair(const int pair[2]) noexcept
{
	int saved = errno;
	close(pair[0]);
	close(pair[1]);
	errno = saved;
}

// Both ends above the standard numbers, so that the file actions' dup2
// onto 0 and 1 never meets a descriptor already there (dup2 onto itself
// would leave it close-on-exec).
bool make_pipe(int pair[2]) noexcept
{
	if (pipe2(pair, O_CLOEXEC) < 0)
		return false;
	if (fd_above_stdio(&pair[0]) == 0 && fd_above_stdio(&pair[1]) == 0)
		return true;
	close_pair(pair);
	return false;
}

// The attributes and file actions of one spawn, released in every case.
class spawn_setup {
public:
	spawn_setup() noexcept
	{
		attr_ok_ = posix_spawnattr_init(&attr_) == 0;
		actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
	}
	~spawn_setup()
	{
		if (attr_ok_)
			posix_spawnattr_destroy(&attr_);
		if (actions_ok_)
			posix_spawn_file_actions_destroy(&actions_);
	}
	spawn_setup(const spawn_setup &) = delete;
	spawn_setup &operator=(const spawn_setup &) = delete;

	// 0, or the error number of the call that failed.
	int prepare(int stdin_fd, int stdout_fd, const spawn_options &o) noexcept;
	int spawn(pid_t *pid, const char *path, const char *arg) noexcept;

private:
	int prepare_attributes(bool own_group) noexcept;
	int prepare_stderr(const spawn_options &o) noexcept;

	posix_spawnattr_t attr_;
	posix_spawn_file_actions_t actions_;
	bool attr_ok_ = false;
	bool actions_ok_ = false;
};

// Every signal back to its default disposition and an empty mask in the
// child, whatever the caller ignores, handles or blocks.  The set of
// signals to reset is filled bit by bit: sigfillset leaves out the two
// signals the C library keeps for its threads, which its posix_spawn then
// sets to be ignored in the child, and an ignored signal outlives exec.
int spawn_setup::prepare_attributes(bool own_group) noexcept
{
	sigset_t all, none;
	memset(&all, 0xff, sizeof all);
	sigemptyset(&none);
	short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
	if (own_group)
		flags |= POSIX_SPAWN_SETPGROUP;
	int rc = posix_spawnattr_setsigdefault(&attr_, &all);
	if (rc == 0)
		rc = posix_spawnattr_setsigmask(&attr_, &none);
	if (rc == 0 && own_group)
		rc = posix_spawnattr_setpgroup(&attr_, 0);
	if (rc == 0)
		rc = posix_spawnattr_setflags(&attr_, flags);
	return rc;
}

int spawn_setup::prepare_stderr(const spawn_options &o) noexcept
{
	if (o.stderr_fd >= 0)
		return posix_spawn_file_actions_adddup2(&actions_, o.stderr_fd, 2);
	if (o.stderr_to_devnull)
		return posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null",
		                                         O_WRONLY, 0);
	return 0;
}

int spawn_setup::prepare(int stdin_fd, int stdout_fd,
                         const spawn_options &o) noexcept
{
	if (!attr_ok_ || !actions_ok_)
		return ENOMEM;
	int rc = prepare_attributes(o.own_group);
	if (rc == 0)
		rc = posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0);
	if (rc == 0)
		rc = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
	if (rc == 0)
		rc = prepare_stderr(o);
	return rc;
}

int spawn_setup::spawn(pid_t *pid, const char *path, const char *arg) noexcept
{
	char *const argv[] = {const_cast<char *>(path), const_cast<char *>(arg),
	                      nullptr};
	return posix_spawn(pid, path, &actions_, &attr_, argv, environ);
}

// A child that ends with 1 at once, standing for one whose exec failed,
// so that the exchange sees what it has always seen in that case.  Only a
// failing start pays for the fork.
pid_t stand_in_child() noexcept
{
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pid_t pid = fork();
	if (pid == 0)
		_exit(1);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return pid;
}

pid_t start(const char *path, const int request[2], const int response[2],
            const spawn_options &o) noexcept
{
	spawn_setup setup;
	int rc = setup.prepare(request[0], response[1], o);
	pid_t pid = -1;
	if (rc == 0)
		rc = setup.spawn(&pid, path, o.arg);
	if (rc == 0)
		return pid;
	if (!o.report_exec_failure && rc != ENOMEM && rc != EAGAIN)
		return stand_in_child();
	errno = rc;
	return -1;
}

} // namespace

void set_response_pipe_size(int bytes) noexcept
{
	response_pipe_size.store(bytes, std::memory_order_relaxed);
}

pid_t spawn_client(const char *path, int *to_child, int *from_child,
                   const spawn_options &options) noexcept
{
	int request[2], response[2];
	if (!make_pipe(request))
		return -1;
	if (!make_pipe(response)) {
		close_pair(request);
		return -1;
	}
	if (const int size = response_pipe_size.load(std::memory_order_relaxed)) {
		const int saved = errno;
		fcntl(response[0], F_SETPIPE_SZ, size);
		errno = saved;
	}
	pid_t pid = start(path, request, response, options);
	if (pid < 0) {
		close_pair(request);
		close_pair(response);
		return -1;
	}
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
	spawn_options options;
	options.stderr_to_devnull = stderr_to_devnull;
	return spawn_client(path, to_child, from_child, options);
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
