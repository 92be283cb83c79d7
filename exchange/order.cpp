// The ordering query: the client run with -Q, its first line of output.
#include "basil.h"
#include "common/diag.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "exchange/client.h"
#include "common/client_path.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace basil {
namespace {

constexpr char order_prefix[] = "ORDER BY ";
constexpr size_t order_prefix_len = sizeof order_prefix - 1;

// Reads into buf (size bytes, terminated on return) what fgets would: at
// most size - 1 characters, up to and including the first line feed.
// Returns the length; 0 when the output ended before its first character
// or could not be read.
size_t read_first_line(int fd, char *buf, size_t size, const deadline &limit,
                       bool *timed_out) noexcept
{
	size_t len = 0;
	*timed_out = false;
	while (len + 1 < size && !memchr(buf, '\n', len)) {
		io_result ready = wait_readable(fd, limit);
		if (ready == io_result::timed_out)
			*timed_out = true;
		if (ready != io_result::done)
			break;
		ssize_t n = read(fd, buf + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	if (const char *lf = static_cast<const char *>(memchr(buf, '\n', len)))
		len = static_cast<size_t>(lf - buf) + 1;
	buf[len] = '\0';
	return *timed_out ? 0 : len;
}

// One run of "<path> -Q" into clause; false (with the warning given) when
// it yields no clause.
bool query_order(const char *path, const char *command, char *clause,
                 size_t size) noexcept
{
	const unsigned seconds = timeout_seconds();
	const deadline limit = deadline::after(seconds);
	client_run client;
	// No access test: a client that is missing or cannot be run prints
	// nothing, as the shell would have reported it.  Its standard error is
	// the caller's.
	spawn_options options;
	options.arg = "-Q";
	options.stderr_to_devnull = false;
	if (!client.start(path, options, false, false, limit)) {
		warning("can not read from '%s'", command);
		return false;
	}
	client.to_child.reset();

	bool timed_out = false;
	memcpy(clause, order_prefix, order_prefix_len);
	size_t len = read_first_line(client.from_child.get(), clause + order_prefix_len,
	                             size - order_prefix_len, limit, &timed_out);
	client.from_child.reset();
	// The client's status is not looked at; one that outlives the limit is
	// ended.
	if (!timed_out && client.wait_until(limit))
		client.reap();
	else
		client.end();
	if (timed_out)
		warning("'%s' did not answer within %u seconds", command, seconds);
	else if (len == 0)
		warning("can not read output from '%s'", command);
	return !timed_out && len > 0;
}

} // namespace
} // namespace basil

extern "C" const char *basil_order_clause(void)
{
	using namespace basil;
	// One clause per thread, so that threads asking at once do not write
	// into each other's text.
	static thread_local char clause[256];

	char path[order_command_size - 3];
	snprintf(path, sizeof path, "%s", active_client_path());
	// The command as messages show it, cleaned as every text shown is.
	char raw[order_command_size];
	snprintf(raw, sizeof raw, "%s -Q", path);
	char command[order_command_size + 1];
	terminal_text(command, raw, strlen(raw));

	if (!query_order(path, command, clause, sizeof clause))
		clause[0] = '\0';
	return clause;
}
