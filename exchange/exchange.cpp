#include "basil.h"
#include "common/diag.h"
#include "exchange/client_path.h"
#include "exchange/popen2.h"
#include "exchange/request.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

extern "C" {

const char *const basil_protocol_attr[BV_MAX] = {"1.0", "1.1", "1.1", "1.1"};
const char *const basil_version_name[BV_MAX] = {"1.0", "1.1", "1.2", "3.1"};
const char *const basil_method_attr[BM_MAX] = {
	"NONE", "RESERVE", "CONFIRM", "RELEASE", "QUERY", "QUERY",
};

} // extern "C"

namespace basil {
namespace {

// A client that has already ended turns our writes into EPIPE.  SIGPIPE is
// held back for exactly the span of the writes, and one raised there is
// taken off the pending set, so the failure surfaces as the close warning
// instead of ending the process.  The child is never affected: it was
// forked before, and it resets its mask and dispositions anyway.
class SigpipeHeld {
public:
	SigpipeHeld() noexcept
	{
		sigset_t pipe_only;
		sigemptyset(&pipe_only);
		sigaddset(&pipe_only, SIGPIPE);
		sigpending(&before_);
		pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
	}
	~SigpipeHeld()
	{
		if (!sigismember(&before_, SIGPIPE))
			discard_pending();
		pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
	}
	SigpipeHeld(const SigpipeHeld &) = delete;
	SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
	static void discard_pending() noexcept
	{
		sigset_t pending, pipe_only;
		sigpending(&pending);
		if (!sigismember(&pending, SIGPIPE))
			return;
		sigemptyset(&pipe_only);
		sigaddset(&pipe_only, SIGPIPE);
		const timespec now = {0, 0};
		int saved = errno;
		while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR)
			;
		errno = saved;
	}

	sigset_t old_mask_;
	sigset_t before_;
};

} // namespace

void write_request(FILE *fp, const basil_exchange *bp) noexcept
{
	fprintf(fp, "<?xml version=\"1.0\"?>\n"
	            "<BasilRequest protocol=\"%s\" method=\"%s\" ",
	        basil_protocol_attr[bp->version], basil_method_attr[bp->method]);
	switch (bp->method) {
	case BM_engine:
		fputs("type=\"ENGINE\"/>", fp);
		break;
	case BM_inventory:
		fputs("type=\"INVENTORY\"/>", fp);
		break;
	default:
		write_rsvn_tail(fp, bp);
		break;
	}
}

namespace {

// Writes the whole request and closes the stream.  A write error that the
// close itself does not report (the buffer was already flushed when the
// pipe broke) is reported all the same.
void send_request(int to_child, const basil_exchange *bp) noexcept
{
	FILE *fp = fdopen(to_child, "w");
	if (!fp)
		fatal("fdopen(): %s", strerror(errno));
	setvbuf(fp, nullptr, _IOLBF, 0);

	SigpipeHeld held;
	write_request(fp, bp);
	int write_errno = 0;
	if (fflush(fp) != 0 || ferror(fp))
		write_errno = errno ? errno : EIO;
	int rc = fclose(fp);
	if (rc != 0 || write_errno)
		warning("fclose(apbasil): %s", strerror(rc ? errno : write_errno));
}

} // namespace
} // namespace basil

extern "C" int basil_request(struct basil_exchange *bp)
{
	using namespace basil;
	assert(bp->version < BV_MAX);
	assert(bp->method > BM_none && bp->method < BM_MAX);

	int to_child = -1, from_child = -1;
	pid_t pid = popen2(client_path, &to_child, &from_child, true);
	if (pid < 0)
		fatal("popen2(\"%s\", ...)", client_path);

	send_request(to_child, bp);
	int rc = parse_basil(bp, from_child);

	uint8_t status = wait_child_status(pid);
	if (status != 0)
		warning("%s child process for BASIL %s method exited with %d",
		        client_path, basil_method_attr[bp->method], status);
	return rc;
}
