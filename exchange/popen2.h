// The child-process channel of an exchange: a client started with two pipes,
// the descriptor services it needs, and the folding of its end into a byte.
//
// The child starts clean, whatever the caller set up: every signal at its
// default disposition, an empty signal mask, standard input and output on
// the two pipes, no other descriptor of the exchange.  The pipes are made
// close-on-exec, so that a client started at the same time by another
// thread does not inherit them (and hold a request pipe open past its end).
#ifndef BASIL_EXCHANGE_POPEN2_H
#define BASIL_EXCHANGE_POPEN2_H

#include <cstdint>
#include <sys/types.h>

namespace basil {

// Starts `path` (argument zero `path`, then `arg` when not null) with its
// standard input fed by *to_child and its standard output read through
// *from_child; with stderr_to_devnull its standard error goes to /dev/null.
// Does not test whether path is executable: a client that cannot be run
// shows as a child that ends with 1 (exec failed) or 127 (set-up failed).
// Returns the child's pid, or -1 with errno telling the failed call; on
// failure neither variable is written and no descriptor stays open.
pid_t spawn_client(const char *path, const char *arg, int *to_child,
                   int *from_child, bool stderr_to_devnull) noexcept;

// spawn_client without a further argument, after testing with access(2)
// that path is executable (errno from access on failure).
pid_t popen2(const char *path, int *to_child, int *from_child,
             bool stderr_to_devnull) noexcept;

// Waits for the child (retrying on EINTR) and folds its end into a byte:
// its exit code; 128 + s when ended by signal s; 255 with errno ENOENT for
// exit code 127 (the child could not be set up); 255 with errno set by
// waitpid when that fails (ECHILD when the child was reaped elsewhere, for
// instance because SIGCHLD is ignored).  errno is 0 on return otherwise.
uint8_t wait_child_status(pid_t pid) noexcept;

// Moves a descriptor numbered 0, 1 or 2 to the lowest free number from 3
// and updates *fd; leaves higher numbers alone.  0, or -1 on failure.
int fd_above_stdio(int *fd) noexcept;

// Makes descriptor fd refer to /dev/null.  0, or -1 on failure.
int fd_to_devnull(int fd) noexcept;

} // namespace basil

#endif
