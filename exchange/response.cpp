#include "exchange/response.h"

#include "common/descriptor.h"
#include "common/diag.h"
#include "common/failure.h"
#include "parser/response_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace basil {
namespace {

constexpr ssize_t TIMED_OUT = -2;

// The next chunk: its length, 0 at the end, or TIMED_OUT.  A failing poll
// is left to the read to report.
ssize_t read_chunk(int fd, char *buf, size_t size, const deadline &limit,
                   stderr_tail *side)
{
	for (;;) {
		if (wait_readable(fd, limit, side) == io_result::timed_out)
			return TIMED_OUT;
		const ssize_t len = read(fd, buf, size);
		if (len >= 0)
			return len;
		if (errno != EINTR && errno != EAGAIN)
			fatal_as(BE_system, "read error on stream: len=%d", static_cast<int>(len));
	}
}

// Writes a chunk to the response copy; after a failed write, the rest of
// the response is not copied (the warning is given once).
void copy_chunk(int *copy_fd, const char *buf, size_t len) noexcept
{
	while (*copy_fd >= 0 && len > 0) {
		const ssize_t n = write(*copy_fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			warning("can not copy the response: %s", strerror(n < 0 ? errno : EIO));
			*copy_fd = -1;
			return;
		}
		buf += n;
		len -= static_cast<size_t>(n);
	}
}

// A read error in the returning mode ends the parse as a failure of the
// system, warned once, like every other failure.
int read_failed(basil_exchange *bp, response_parser *parser, const fatal_error &e,
                int read_errno) noexcept
{
	parser->abandon();
	snprintf(bp->reply_text, sizeof bp->reply_text, "%s", e.what());
	warning("%s", bp->reply_text);
	const int rc = -static_cast<int>(e.source());
	failure_set(failure_kind_of(rc, false), rc, read_errno, bp->reply_text);
	return rc;
}

} // namespace

int read_response(basil_exchange *bp, int fd, const deadline &limit,
                  bool *timed_out, stderr_tail *side, int copy_fd) noexcept
{
	descriptor in(fd);
	*timed_out = false;
	response_parser parser;
	parser.begin(bp);
	char buf[PARSE_BUFSIZE];
	try {
		ssize_t len;
		do {
			len = read_chunk(in.get(), buf, sizeof buf, limit, side);
			if (len == TIMED_OUT) {
				*timed_out = true;
				parser.abandon();
				return -BE_system;
			}
			copy_chunk(&copy_fd, buf, static_cast<size_t>(len));
		} while (len > 0 && parser.feed(buf, static_cast<size_t>(len)));
	} catch (const fatal_error &e) {
		return read_failed(bp, &parser, e, errno);
	}
	return parser.finish();
}

} // namespace basil
