#include "basil.h"
#include "common/diag.h"
#include "common/settings.h"
#include "exchange/client.h"
#include "exchange/client_path.h"
#include "exchange/popen2.h"
#include "exchange/request.h"
#include "parser/parse_until.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace basil {
namespace {

// Holds one signal back in the calling thread while it lives.
class signal_held {
public:
	explicit signal_held(int sig) noexcept : sig_(sig)
	{
		sigset_t only;
		sigemptyset(&only);
		sigaddset(&only, sig);
		sigpending(&before_);
		pthread_sigmask(SIG_BLOCK, &only, &old_mask_);
	}
	~signal_held() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
	signal_held(const signal_held &) = delete;
	signal_held &operator=(const signal_held &) = delete;

	// Takes the signal off the pending set if it was raised while held.
	void discard_raised() noexcept
	{
		sigset_t pending, only;
		if (sigismember(&before_, sig_) || sigpending(&pending) < 0 ||
		    !sigismember(&pending, sig_))
			return;
		sigemptyset(&only);
		sigaddset(&only, sig_);
		const timespec now = {0, 0};
		int saved = errno;
		while (sigtimedwait(&only, nullptr, &now) < 0 && errno == EINTR)
			;
		errno = saved;
	}

private:
	int sig_;
	sigset_t old_mask_;
	sigset_t before_;
};

// The text of an error number; unlike strerror(3), safe while other
// threads ask for theirs.
struct error_text {
	explicit error_text(int err) noexcept : text(strerror_r(err, buf, sizeof buf)) {}
	char buf[128];
	const char *text;
};

// The request document in memory, written before the client starts, so that
// a request that cannot be sent never starts one.
class request_text {
public:
	request_text() noexcept = default;
	request_text(const request_text &) = delete;
	request_text &operator=(const request_text &) = delete;
	~request_text() { free(data_); }

	// false with errno when no memory stream could be had.
	bool render(const basil_exchange *bp, request_fault *fault) noexcept
	{
		FILE *fp = open_memstream(&data_, &size_);
		if (!fp)
			return false;
		write_request(fp, bp, fault);
		return fclose(fp) == 0;
	}
	const char *data() const noexcept { return data_; }
	size_t size() const noexcept { return size_; }

private:
	char *data_ = nullptr;
	size_t size_ = 0;
};

// A client that has already ended turns our writes into EPIPE.  SIGPIPE is
// held back for exactly the span of the writes, and one raised there is
// taken off the pending set, so the failure surfaces as the close warning
// instead of ending the process.  The child is not affected: it resets its
// mask and dispositions.  Returns false when the time ran out.
bool send_request(client_run &client, const request_text &request,
                  const deadline &limit) noexcept
{
	io_result sent;
	int write_errno = 0;
	{
		signal_held held(SIGPIPE);
		sent = write_all(client.to_child.get(), request.data(), request.size(), limit);
		write_errno = errno;
		held.discard_raised();
	}
	if (sent == io_result::timed_out)
		return false;
	if (client.to_child.reset() < 0 && sent == io_result::done)
		sent = io_result::failed, write_errno = errno;
	if (sent == io_result::failed)
		warning("fclose(apbasil): %s", error_text(write_errno).text);
	return true;
}

// The exchange's own failure: the message goes into reply_text and once
// through warning().
int fail(basil_exchange *bp, int rc, const char *fmt, ...) noexcept
	__attribute__((format(printf, 3, 4)));

int fail(basil_exchange *bp, int rc, const char *fmt, ...) noexcept
{
	char text[sizeof bp->reply_text + 4096];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	size_t len = strnlen(text, sizeof bp->reply_text - 1);
	memcpy(bp->reply_text, text, len);
	bp->reply_text[len] = '\0';
	warning("%s", text);
	return rc;
}

int run_exchange(basil_exchange *bp, const char *path) noexcept(false)
{
	const char *method = basil_method_attr[bp->method];
	const unsigned seconds = timeout_seconds();
	const deadline limit = deadline::after(seconds);

	request_text request;
	request_fault fault;
	if (!request.render(bp, &fault))
		fatal_as(BE_internal, "open_memstream(): %s", error_text(errno).text);
	if (fault.any())
		return fail(bp, -BE_internal, "can not send BASIL %s request: %s", method,
		            fault.text);

	// A SIGCHLD handler of the caller that reaps with waitpid(-1, ...)
	// cannot take the client's status from under this thread.
	signal_held child_signal(SIGCHLD);
	client_run client;
	if (!client.start(path, nullptr, true, true, limit))
		fatal_as(BE_system, "popen2(\"%s\", ...)", path);

	bool timed_out = !send_request(client, request, limit);
	int rc = -BE_system;
	if (!timed_out)
		rc = parse_basil_until(bp, client.from_child.release(), limit.point(),
		                       &timed_out);
	if (timed_out) {
		client.end();
		return fail(bp, -BE_system,
		            "%s child process for BASIL %s method did not answer within %u seconds",
		            path, method, seconds);
	}

	if (!client.wait_until(limit)) {
		client.end();
		warning("%s child process for BASIL %s method did not exit within %u seconds",
		        path, method, seconds);
		return rc;
	}
	uint8_t status = client.reap();
	// ECHILD: the status went elsewhere (SIGCHLD ignored, or reaped by
	// another thread's handler) and is not known.
	if (status != 0 && errno != ECHILD)
		warning("%s child process for BASIL %s method exited with %d", path,
		        method, status);
	return rc;
}

} // namespace
} // namespace basil

extern "C" int basil_request(struct basil_exchange *bp)
{
	using namespace basil;
	assert(bp->version < BV_MAX);
	assert(bp->method > BM_none && bp->method < BM_MAX);

	// The path is read once, so that the run, its argument zero and every
	// message name the same client.
	char path[order_command_size - 3];
	snprintf(path, sizeof path, "%s", active_client_path());
	try {
		return run_exchange(bp, path);
	} catch (const fatal_error &e) {
		return fail(bp, -static_cast<int>(e.source()), "%s", e.what());
	}
}
