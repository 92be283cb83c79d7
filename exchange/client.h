// One run of the BASIL client, held from its start to its reaping: the
// time it may take, the descriptors of its pipes, and its end.
//
// The run's lifecycle, as basil_request and basil_order_clause go through
// it:
//
//   1. deadline: fixed when the run starts, from basil_set_timeout (none
//      when the timeout is 0); every wait below ends at it.
//   2. client_run::start: the client is started (spawn_client).  With a
//      deadline, a process descriptor is opened on it where the kernel has
//      them, so that it can be waited for with a time limit and signalled
//      without meeting a process that took over its id; elsewhere waits
//      poll waitid(2) and signals go by process id.
//   3. the caller writes through to_child and reads from_child, bounded by
//      the deadline (write_all, wait_readable); a kept standard error is
//      drained at every wait, so that the client never blocks on it.
//   4. wait_until: the client ends by itself before the deadline, or not.
//   5. reap, which folds the status; or end, which sends SIGTERM, then
//      SIGKILL after a grace of one second, and reaps without a status.
//
// The destructor ends and reaps a client the caller has not reaped, and
// closes every descriptor still held, so no return path leaves anything
// behind.
#ifndef BASIL_EXCHANGE_CLIENT_H
#define BASIL_EXCHANGE_CLIENT_H

#include "common/descriptor.h"
#include "exchange/popen2.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

namespace basil {

// A point on CLOCK_MONOTONIC, or none (waits without limit).
class deadline {
public:
	// seconds from now; 0 gives none.
	static deadline after(unsigned seconds) noexcept;
	// The point `at` itself.
	static deadline at(const timespec &at) noexcept;
	bool none() const noexcept { return !set_; }
	// The point, or nullptr for none.
	const timespec *point() const noexcept { return set_ ? &at_ : nullptr; }
	// Milliseconds left for poll(2): -1 for none, 0 once passed.
	int poll_ms() const noexcept;

private:
	bool set_ = false;
	timespec at_ = {0, 0};
};

// The end of the client's standard error, read from a pipe while the
// exchange waits for anything else, so that a client that writes much of
// it never blocks on a full pipe.  Keeps the last `room` bytes.
class stderr_tail {
public:
	static constexpr size_t room = 4095;
	// The pipe's read end; switched to non-blocking.
	void watch(descriptor fd) noexcept;
	int fd() const noexcept { return fd_.get(); }
	// Reads what the pipe holds now; closes it at its end or on an error.
	void drain() noexcept;
	const char *data() const noexcept { return buf_; }
	size_t size() const noexcept { return len_; }

private:
	void append(const char *data, size_t len) noexcept;

	descriptor fd_;
	char buf_[room];
	size_t len_ = 0;
};

// The outcome of write_all and wait_readable.
enum class io_result { done, timed_out, failed };

// Writes all of data to a pipe, retrying after EINTR and short writes,
// until the deadline.  failed leaves the error in errno (EPIPE when the
// reader has gone).  The descriptor is switched to non-blocking.  With
// side given, its pipe is drained while the write waits.
io_result write_all(int fd, const char *data, size_t size, const deadline &limit,
                    stderr_tail *side = nullptr) noexcept;

// Waits until fd has something to read (or its end), or the deadline;
// side as for write_all.
io_result wait_readable(int fd, const deadline &limit,
                        stderr_tail *side = nullptr) noexcept;

class client_run {
public:
	client_run() noexcept = default;
	client_run(const client_run &) = delete;
	client_run &operator=(const client_run &) = delete;
	~client_run();

	// Starts path as spawn_client does; with check_access, a path that
	// access(2) does not call executable fails without a child (popen2).
	// With keep_stderr, the client's standard error goes to a pipe that
	// every wait of the run drains into `kept` (options.stderr_fd is then
	// set here).  A client in a group of its own is known to
	// basil_end_clients while it runs, and end() signals the whole group.
	// A run with a deadline gets a process descriptor (a run without one
	// needs none, and leaves tools that do not know the call in peace).
	// false on failure, errno telling why.
	bool start(const char *path, spawn_options options, bool check_access,
	           bool keep_stderr, const deadline &limit) noexcept;

	descriptor to_child;
	descriptor from_child;
	stderr_tail kept; // open only with keep_stderr

	// Whether the client has ended (it may be reaped then) before limit.
	bool wait_until(const deadline &limit) noexcept;
	// Reaps an ended client and folds its status (wait_child_status).
	uint8_t reap() noexcept;
	// Ends the client (SIGTERM, one second's grace, SIGKILL) and reaps it;
	// a client in a group of its own, its whole group.
	void end() noexcept;
	// Hands the end of the client's kept standard error to the failure
	// record (failure_set_client_stderr); nothing when none is kept.
	void keep_stderr_tail() noexcept;
	// Whether stderr was asked to be kept.
	bool keeps_stderr() const noexcept { return keep_; }

private:
	void send_signal(int sig) noexcept;
	void forget() noexcept;

	pid_t pid_ = -1;
	bool exited() noexcept;

	bool group_ = false;
	bool keep_ = false;
	descriptor pidfd_;
};

} // namespace basil

#endif
