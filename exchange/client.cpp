#include "exchange/client.h"

#include "common/failure.h"
#include "exchange/popen2.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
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

deadline deadline::at(const timespec &at) noexcept
{
	deadline d;
	d.at_ = at;
	d.set_ = true;
	return d;
}

void stderr_tail::watch(descriptor fd) noexcept
{
	fd_ = std::move(fd);
	len_ = 0;
	const int flags = fcntl(fd_.get(), F_GETFL);
	if (flags >= 0)
		fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

void stderr_tail::append(const char *data, size_t len) noexcept
{
	if (len >= room) {
		memcpy(buf_, data + len - room, room);
		len_ = room;
		return;
	}
	if (len_ + len > room) {
		const size_t drop = len_ + len - room;
		memmove(buf_, buf_ + drop, len_ - drop);
		len_ -= drop;
	}
	memcpy(buf_ + len_, data, len);
	len_ += len;
}

void stderr_tail::drain() noexcept
{
	const int saved = errno;
	char chunk[4096];
	while (fd_.get() >= 0) {
		const ssize_t n = read(fd_.get(), chunk, sizeof chunk);
		if (n > 0) {
			append(chunk, static_cast<size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0 || errno != EAGAIN)
			fd_.reset();
		break;
	}
	errno = saved;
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

// poll(2) on one descriptor until an event or the deadline, through EINTR;
// the side pipe, when open, is drained whenever it has something.
io_result poll_one(int fd, short events, const deadline &limit,
                   stderr_tail *side) noexcept
{
	for (;;) {
		pollfd p[2] = {{fd, events, 0}, {side ? side->fd() : -1, POLLIN, 0}};
		const nfds_t count = p[1].fd >= 0 ? 2 : 1;
		int rc = poll(p, count, limit.poll_ms());
		if (rc > 0 && p[0].revents)
			return io_result::done;
		if (rc > 0) {
			side->drain();
			continue;
		}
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

// The pipe for the client's standard error: the read end held in the
// parent, *write_end for the child (closed by the caller once started).
bool stderr_pipe(stderr_tail *tail, descriptor *write_end) noexcept
{
	int pair[2];
	if (pipe2(pair, O_CLOEXEC) < 0)
		return false;
	descriptor read_end(pair[0]);
	*write_end = descriptor(pair[1]);
	// Above the standard numbers, like the other pipes, so that the
	// spawn's dup2 onto 0 and 1 cannot meet it.
	int r = read_end.release(), w = write_end->release();
	const bool moved = fd_above_stdio(&r) == 0 && fd_above_stdio(&w) == 0;
	read_end = descriptor(r);
	*write_end = descriptor(w);
	if (!moved)
		return false;
	tail->watch(std::move(read_end));
	return true;
}

} // namespace

io_result write_all(int fd, const char *data, size_t size, const deadline &limit,
                    stderr_tail *side) noexcept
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
		io_result ready = poll_one(fd, POLLOUT, limit, side);
		if (ready != io_result::done)
			return ready;
	}
	return io_result::done;
}

io_result wait_readable(int fd, const deadline &limit, stderr_tail *side) noexcept
{
	return poll_one(fd, POLLIN, limit, side);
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
	descriptor err_write;
	keep_ = keep_stderr;
	if (keep_stderr) {
		if (!stderr_pipe(&kept, &err_write))
			return false;
		options.stderr_fd = err_write.get();
	}
	int in = -1, out = -1;
	pid_t pid = spawn_client(path, &in, &out, options);
	if (pid < 0)
		return false;
	err_write.reset();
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

bool client_run::exited() noexcept
{
	siginfo_t info = {};
	int rc;
	do
		rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
	while (rc < 0 && errno == EINTR);
	return rc < 0 || info.si_pid != 0;
}

// A kept standard error is drained while the client runs: a client that
// writes more of it than the pipe holds would otherwise never end.
bool client_run::wait_until(const deadline &limit) noexcept
{
	if (limit.none() && kept.fd() < 0)
		return true; // reap() waits as long as it takes
	if (pidfd_.get() >= 0)
		return poll_one(pidfd_.get(), POLLIN, limit, &kept) != io_result::timed_out;
	for (;;) {
		if (exited())
			return true;
		if (passed(limit))
			return false;
		pollfd p = {kept.fd(), POLLIN, 0};
		if (poll(&p, p.fd >= 0 ? 1 : 0, 10) > 0)
			kept.drain();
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

// What the pipe still holds once the client has ended is read first; what a
// child of the client may write later is not waited for.
void client_run::keep_stderr_tail() noexcept
{
	if (!keep_)
		return;
	kept.drain();
	failure_set_client_stderr(kept.data(), kept.size());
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
