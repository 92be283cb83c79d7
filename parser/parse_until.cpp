// parse_basil with a deadline: the exchange's read of the client's output
// until it reads the response itself.
#include "parser/parse_until.h"
#include "parser/response_parser.h"

#include "common/descriptor.h"
#include "common/diag.h"
#include "common/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace basil {

namespace {

constexpr ssize_t TIMED_OUT = -2;

// Whether the descriptor has something to read (data or its end) before
// the deadline.  A failing poll is left to the read to report.
bool readable_before(int fd, const timespec &deadline) noexcept
{
	for (;;) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
		if (left.tv_nsec < 0) {
			left.tv_sec--;
			left.tv_nsec += 1000000000L;
		}
		if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
			return false;
		pollfd watched = {fd, POLLIN, 0};
		const int ready = ppoll(&watched, 1, &left, nullptr);
		if (ready > 0 || (ready < 0 && errno != EINTR))
			return true;
	}
}

// The next chunk of the response: its length, 0 at its end, or TIMED_OUT
// when the deadline passed first.  A read that a signal interrupts is made
// again.
ssize_t read_chunk(int fd, char *buf, size_t size, const timespec *deadline)
{
	for (;;) {
		if (deadline && !readable_before(fd, *deadline))
			return TIMED_OUT;
		const ssize_t len = read(fd, buf, size);
		if (len >= 0)
			return len;
		if (errno != EINTR)
			fatal_as(BE_system, "read error on stream: len=%d", static_cast<int>(len));
	}
}

// Writes a chunk read to the response copy; after a failed write, the
// rest of the response is not copied (the warning is given once).
void copy_chunk(int *copy_fd, const char *buf, ssize_t len) noexcept
{
	while (*copy_fd >= 0 && len > 0) {
		const ssize_t n = write(*copy_fd, buf, static_cast<size_t>(len));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			warning("can not copy the response: %s", strerror(n < 0 ? errno : EIO));
			*copy_fd = -1;
			return;
		}
		buf += n;
		len -= n;
	}
}

} // namespace

int parse_basil_until(basil_exchange *bp, int fd, const timespec *deadline,
                      bool *timed_out, int copy_fd)
{
	descriptor in(fd);
	*timed_out = false;
	failure_clear();
	response_parser parser;
	parser.begin(bp);
	char buf[PARSE_BUFSIZE];
	try {
		ssize_t len;
		do {
			len = read_chunk(in.get(), buf, sizeof buf, deadline);
			if (len == TIMED_OUT) {
				*timed_out = true;
				parser.abandon();
				return -BE_system;
			}
			copy_chunk(&copy_fd, buf, len);
		} while (len > 0 && parser.feed(buf, static_cast<size_t>(len)));
	} catch (const fatal_error &e) {
		return read_failure(bp, parser, e, errno);
	}
	return parser.finish();
}

} // namespace basil
