#include "basil.h"
#include "common/diag.h"
#include "common/failure.h"
#include "common/utf8.h"
#include "common/settings.h"
#include "exchange/client.h"
#include "common/client_path.h"
#include "exchange/popen2.h"
#include "exchange/request.h"
#include "exchange/response.h"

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
		sent = write_all(client.to_child.get(), request.data(), request.size(), limit,
		                 &client.kept);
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

// What basil_last_failure is to say of a failure.
struct failure_class {
	uint32_t kind;
	int sys_errno;
};

// The exchange's own failure: the message goes into reply_text (cut to
// fit), whole into the failure record and once through warning().
int fail(basil_exchange *bp, failure_class why, int rc, const char *fmt, ...) noexcept
	__attribute__((format(printf, 4, 5)));

int fail(basil_exchange *bp, failure_class why, int rc, const char *fmt, ...) noexcept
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
	failure_set(why.kind, rc, why.sys_errno, text);
	return rc;
}

// The request in memory, or the failure to have it: fatal by default, in
// the returning mode -BE_internal (the request could not be made).
int render_request(basil_exchange *bp, request_text *request) noexcept(false)
{
	request_fault fault;
	if (!request->render(bp, &fault)) {
		const int err = errno;
		if (!fatal_returns())
			fatal_as(BE_internal, "open_memstream(): %s", error_text(err).text);
		return fail(bp, {err == ENOMEM ? uint32_t(BF_memory) : uint32_t(BF_system), err},
		            -BE_internal, "open_memstream(): %s", error_text(err).text);
	}
	if (fault.any())
		return fail(bp, {BF_system, EILSEQ}, -BE_internal,
		            "can not send BASIL %s request: %s",
		            basil_method_attr[bp->method], fault.text);
	return 0;
}

// The client run, and its path as messages show it: cleaned of what a
// terminal would act on (the rule of every text shown, see terminal_text).
struct client_name {
	const char *path;
	const char *shown;
};

// Starts the client as the mode asks: by default the specified child (in
// the caller's process group; one that cannot be executed ends with 1); in
// the returning mode in a group of its own, a failure to start told with
// its reason.
int start_client(basil_exchange *bp, client_run *client, const client_name &name,
                 const deadline &limit) noexcept(false)
{
	spawn_options options;
	options.own_group = fatal_returns();
	options.report_exec_failure = fatal_returns();
	if (client->start(name.path, options, true, keep_client_stderr(), limit))
		return 0;
	const int err = errno;
	if (!fatal_returns())
		fatal_as(BE_system, "popen2(\"%s\", ...)", name.shown);
	return fail(bp, {BF_client, err}, -BE_system, "popen2(\"%s\", ...): %s",
	            name.shown, error_text(err).text);
}

// A rejected response from a client that ended badly is the client's
// failure: what it printed on its way out says more than the parser.
void class_client_end(int rc, uint8_t status, int status_errno) noexcept
{
	if (rc == -BE_parser && status != 0 && status_errno != ECHILD &&
	    failure_kind() == BF_parser)
		failure_reclass(BF_client);
}

int finish(basil_exchange *bp, client_run *client, const char *path,
           const deadline &limit, unsigned seconds, int rc) noexcept
{
	// path: the client's name as messages show it.
	const char *method = basil_method_attr[bp->method];
	if (!client->wait_until(limit)) {
		client->end();
		warning("%s child process for BASIL %s method did not exit within %u seconds",
		        path, method, seconds);
		return rc;
	}
	uint8_t status = client->reap();
	const int status_errno = errno;
	// ECHILD: the status went elsewhere (SIGCHLD ignored, or reaped by
	// another thread's handler) and is not known.
	if (status != 0 && status_errno != ECHILD)
		warning("%s child process for BASIL %s method exited with %d", path,
		        method, status);
	class_client_end(rc, status, status_errno);
	return rc;
}

int run_exchange(basil_exchange *bp, const client_name &name,
                 client_run &client) noexcept(false)
{
	const char *path = name.shown;
	const char *method = basil_method_attr[bp->method];
	const unsigned seconds = timeout_seconds();
	const deadline limit = deadline::after(seconds);

	request_text request;
	if (int rc = render_request(bp, &request))
		return rc;

	// A SIGCHLD handler of the caller that reaps with waitpid(-1, ...)
	// cannot take the client's status from under this thread.
	signal_held child_signal(SIGCHLD);
	if (int rc = start_client(bp, &client, name, limit))
		return rc;

	bool timed_out = !send_request(client, request, limit);
	int rc = -BE_system;
	if (!timed_out)
		rc = read_response(bp, client.from_child.release(), limit, &timed_out,
		                   &client.kept, response_copy_fd());
	if (timed_out) {
		client.end();
		return fail(bp, {BF_timeout, 0}, -BE_system,
		            "%s child process for BASIL %s method did not answer within %u seconds",
		            path, method, seconds);
	}
	return finish(bp, &client, path, limit, seconds, rc);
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
	char shown[sizeof path + 1];
	const client_name name = {path, terminal_text(shown, path, strlen(path))};
	failure_clear();
	client_run client;
	int rc;
	try {
		rc = run_exchange(bp, name, client);
	} catch (const fatal_error &e) {
		const int code = -static_cast<int>(e.source());
		rc = fail(bp, {failure_kind_of(code, false), 0}, code, "%s", e.what());
	}
	if (rc < 0 && failure_kind() != BF_none)
		client.keep_stderr_tail();
	return rc;
}
