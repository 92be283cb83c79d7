#include "exchange/client.h"

#include "common/failure.h"
#include "exchange/popen2.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace basil {

deadline deadline::after(unsigned seconds) noexcept
{
	deadline d;
	if (seconds == 0)
		return d;
	clock_gettime(CLOCK_MONOTONIC, &d.at_);
	d.at_.tv_sec += static_cast<time_t>(seconds);
	d.set_ = true;
	return d;
}

int deadline::poll_ms() const noexcept
{
	if (!set_)
		return -1;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (at_.tv_sec - now.tv_sec) * 1000LL +
	               (at_.tv_nsec - now.tv_nsec + 999999) / 1000000;
	if (ms <= 0)
		return 0;
	return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {

// poll(2) on one descriptor until an event or the deadline, through EINTR.
io_result poll_one(int fd, short events, const deadline &limit) noexcept
{
	for (;;) {
		pollfd p = {fd, events, 0};
		int rc = poll(&p, 1, limit.poll_ms());
		if (rc > 0)
			return io_result::done;
		if (rc == 0)
			return io_result::timed_out;
		if (errno != EINTR)
			return io_result::failed;
	}
}

bool passed(const deadline &limit) noexcept
{
	return !limit.none() && limit.poll_ms() == 0;
}

// The process groups of the clients running in groups of their own, for
// basil_end_clients: a slot holds a group's id from the client's start to
// just before its reaping (while its leader is not reaped, the id cannot
// name another group).  Lock-free atomics, so that a signal handler may
// read them.  A client that finds every slot taken runs unlisted.
constexpr size_t group_slots = 256;
std::atomic<pid_t> groups[group_slots];
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "basil_end_clients reads the groups from a signal handler");

void list_group(pid_t pgid) noexcept
{
	for (auto &slot : groups) {
		pid_t empty = 0;
		if (slot.compare_exchange_strong(empty, pgid))
			return;
	}
}

void unlist_group(pid_t pgid) noexcept
{
	for (auto &slot : groups) {
		pid_t listed = pgid;
		if (slot.compare_exchange_strong(listed, 0))
			return;
	}
}

// Where the client's standard error is kept: a file in memory, read from
// its end once the client is done with it.
descriptor stderr_file() noexcept
{
	return descriptor(memfd_create("basil-client-stderr", MFD_CLOEXEC));
}

} // namespace

io_result write_all(int fd, const char *data, size_t size,
                    const deadline &limit) noexcept
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		return io_result::failed;
	while (size > 0) {
		if (passed(limit))
			return io_result::timed_out;
		ssize_t n = write(fd, data, size);
		if (n > 0) {
			data += n;
			size -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN)
			return io_result::failed;
		io_result ready = poll_one(fd, POLLOUT, limit);
		if (ready != io_result::done)
			return ready;
	}
	return io_result::done;
}

io_result wait_readable(int fd, const deadline &limit) noexcept
{
	return poll_one(fd, POLLIN, limit);
}

client_run::~client_run()
{
	to_child.reset();
	from_child.reset();
	if (pid_ > 0)
		end();
}

bool client_run::start(const char *path, spawn_options options,
                       bool check_access, bool keep_stderr,
                       const deadline &limit) noexcept
{
	if (check_access && access(path, X_OK) < 0)
		return false;
	if (keep_stderr) {
		stderr_ = stderr_file();
		if (stderr_.get() < 0)
			return false;
		options.stderr_fd = stderr_.get();
	}
	int in = -1, out = -1;
	pid_t pid = spawn_client(path, &in, &out, options);
	if (pid < 0)
		return false;
	pid_ = pid;
	group_ = options.own_group;
	if (group_)
		list_group(pid);
	to_child = descriptor(in);
	from_child = descriptor(out);
	(void)limit;
#ifdef SYS_pidfd_open
	// Without process descriptors (an old kernel) waits poll instead.
	if (limit.none())
		return true;
	int saved = errno;
	pidfd_ = descriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
	errno = saved;
#endif
	return true;
}

bool client_run::wait_until(const deadline &limit) noexcept
{
	if (limit.none())
		return true; // reap() waits as long as it takes
	if (pidfd_.get() >= 0)
		return poll_one(pidfd_.get(), POLLIN, limit) != io_result::timed_out;
	for (;;) {
		siginfo_t info = {};
		int rc = waitid(P_PID, static_cast<id_t>(pid_), &info,
		                WEXITED | WNOHANG | WNOWAIT);
		if ((rc < 0 && errno != EINTR) || (rc == 0 && info.si_pid != 0))
			return true;
		if (passed(limit))
			return false;
		const timespec tick = {0, 10 * 1000 * 1000};
		nanosleep(&tick, nullptr);
	}
}

uint8_t client_run::reap() noexcept
{
	if (group_)
		unlist_group(pid_);
	uint8_t status = wait_child_status(pid_);
	forget();
	return status;
}

// A client in a group of its own is ended with its group: what a wrapper
// started goes with it.  The last SIGKILL reaches the group before the
// leader is reaped, while its id still names that group alone.
void client_run::end() noexcept
{
	int saved = errno;
	send_signal(SIGTERM);
	if (!wait_until(deadline::after(1)) || group_)
		send_signal(SIGKILL);
	if (group_)
		unlist_group(pid_);
	wait_child_status(pid_);
	forget();
	errno = saved;
}

void client_run::keep_stderr_tail() noexcept
{
	if (stderr_.get() < 0)
		return;
	struct stat st;
	if (fstat(stderr_.get(), &st) < 0)
		return;
	char tail[4096];
	const off_t from = st.st_size > off_t(sizeof tail) ? st.st_size - off_t(sizeof tail) : 0;
	const ssize_t n = pread(stderr_.get(), tail, sizeof tail, from);
	if (n > 0)
		failure_set_client_stderr(tail, static_cast<size_t>(n));
}

void client_run::send_signal(int sig) noexcept
{
	if (group_) {
		kill(-pid_, sig);
		return;
	}
#ifdef SYS_pidfd_send_signal
	if (pidfd_.get() >= 0) {
		syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
		return;
	}
#endif
	kill(pid_, sig);
}

void client_run::forget() noexcept
{
	int saved = errno;
	pid_ = -1;
	group_ = false;
	pidfd_.reset();
	errno = saved;
}

} // namespace basil

extern "C" void basil_end_clients(void)
{
	const int saved = errno;
	for (auto &slot : basil::groups) {
		const pid_t pgid = slot.load();
		if (pgid > 0)
			kill(-pgid, SIGTERM);
	}
	errno = saved;
}
