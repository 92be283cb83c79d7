// The child-process channel of an exchange: a client started with two pipes,
// the descriptor services it needs, and the folding of its end into a byte.
//
// The child starts clean, whatever the caller set up: every signal at its
// default disposition, an empty signal mask, standard input and output on
// the two pipes, no other descriptor of the exchange.  The pipes are made
// close-on-exec, so that a client started at the same time by another
// thread does not inherit them (and hold a request pipe open past its end).
//
// One place starts every client: spawn_client, through posix_spawn(3),
// which neither copies the caller's memory (as fork does, at a cost that
// grows with it) nor runs code of ours in the child.  The dispositions and
// the mask are reset by the spawn attributes, the descriptors set up by its
// file actions.
#ifndef BASIL_EXCHANGE_POPEN2_H
#define BASIL_EXCHANGE_POPEN2_H

#include <cstdint>
#include <sys/types.h>

namespace basil {

// How a client is started.
struct spawn_options {
	const char *arg = nullptr;    // a further argument after argument zero
	bool stderr_to_devnull = true; // else inherited, unless stderr_fd is set
	int stderr_fd = -1;           // when not -1, its standard error goes here
	bool own_group = false;       // the child leads a process group of its own
	// false: a client that cannot be executed still shows as a child, one
	// that ends with 1, as the exchange has always shown it.  true: the
	// failure is returned (-1 and errno), and no child is left.
	bool report_exec_failure = false;
};

// Starts `path` (argument zero `path`, then options.arg when not null) with
// its standard input fed by *to_child and its standard output read through
// *from_child.  Returns the child's pid, or -1 with errno telling the failed
// call; on failure neither variable is written and no descriptor stays open.
pid_t spawn_client(const char *path, int *to_child, int *from_child,
                   const spawn_options &options) noexcept;

// spawn_client without a further argument, after testing with access(2)
// that path is executable (errno from access on failure).  A client that
// passes the test but cannot be run shows as a child that ends with 1.
pid_t popen2(const char *path, int *to_child, int *from_child,
             bool stderr_to_devnull) noexcept;

// The size asked of the kernel for every response pipe (F_SETPIPE_SZ), 0
// for the kernel's default; a size refused leaves the default.  1 MiB
// unless changed; for basil-bench, which measures both.
void set_response_pipe_size(int bytes) noexcept;

// Waits for the child (retrying on EINTR) and folds its end into a byte:
// its exit code; 128 + s when ended by signal s; 255 with errno ENOENT for
// exit code 127 (the child could not be set up); 255 with errno set by
// waitpid when that fails (ECHILD when the child was reaped elsewhere, for
// instance because SIGCHLD is ignored).  errno is 0 on return otherwise.
uint8_t wait_child_status(pid_t pid) noexcept;

// Moves a descriptor numbered 0, 1 or 2 to the lowest free number from 3
// (keeping its close-on-exec flag) and updates *fd; leaves higher numbers
// alone.  0, or -1 on failure.
int fd_above_stdio(int *fd) noexcept;

// Makes descriptor fd refer to /dev/null.  0, or -1 on failure.
int fd_to_devnull(int fd) noexcept;

} // namespace basil

#endif
