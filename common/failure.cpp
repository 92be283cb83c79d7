/*
 * Holds one failure record per thread, which the library's functions fill in place and
 * basil_last_failure copies out. failure_set empties the kept standard error, so
 * failure_set_client_stderr has to come after it, while failure_reclass changes the class alone.
 * The copy descriptor belongs to the thread like the record; the keep flag is one atomic for the
 * process.
 */
#include "common/failure.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace basil {
namespace {

thread_local basil_failure last = {BF_none, 0, 0, "", ""};
thread_local int copy_fd = -1;
std::atomic<bool> keep_stderr{false};

template <size_t N>
void copy_text(char (&to)[N], const char *from, size_t size) noexcept
{
	if (size >= N)
		size = N - 1;
	memcpy(to, from, size);
	to[size] = '\0';
}

} // namespace

void failure_clear() noexcept
{
	last.kind = BF_none;
	last.code = 0;
	last.sys_errno = 0;
	last.text[0] = '\0';
	last.client_stderr[0] = '\0';
}

void failure_set(uint32_t kind, int32_t code, int sys_errno,
                 const char *text) noexcept
{
	last.kind = kind;
	last.code = code;
	last.sys_errno = sys_errno;
	copy_text(last.text, text ? text : "", text ? strlen(text) : 0);
	last.client_stderr[0] = '\0';
}

void failure_reclass(uint32_t kind) noexcept
{
	last.kind = kind;
}

uint32_t failure_kind() noexcept
{
	return last.kind;
}

// The end is what explains a failure: a client's last lines.
void failure_set_client_stderr(const char *data, size_t size) noexcept
{
	const size_t room = sizeof last.client_stderr - 1;
	// With room for 100 bytes and 130 given, data moves on by 30 and the last 100 are copied.
	if (size > room) {
		data += size - room;
		size = room;
	}
	copy_text(last.client_stderr, data, size);
}

uint32_t failure_kind_of(int code, bool alps) noexcept
{
	if (code >= 0)
		return BF_none;
	const int word = -code;
	if (alps)
		return (word & BE_transient) ? BF_transient : BF_alps;
	// The source sits in the low byte; the mask keeps higher bits from changing the class.
	switch (word & 0xff) {
	case BE_internal:
		return BF_memory;
	case BE_system:
		return BF_system;
	default:
		return BF_parser;
	}
}

bool keep_client_stderr() noexcept
{
	return keep_stderr.load(std::memory_order_relaxed);
}

int response_copy_fd() noexcept
{
	return copy_fd;
}

} // namespace basil

extern "C" {

uint32_t basil_last_failure(struct basil_failure *out)
{
	if (out)
		*out = basil::last;
	return basil::last.kind;
}

void basil_set_keep_client_stderr(bool keep)
{
	basil::keep_stderr.store(keep, std::memory_order_relaxed);
}

// A descriptor that can take the copy: open, and not for reading only.
int basil_set_response_copy(int fd)
{
	if (fd == -1) {
		basil::copy_fd = -1;
		return 0;
	}
	// Negative and closed descriptors both end up as negative flags, and a refusal leaves the
	// earlier setting in place.
	const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
	if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
		errno = EBADF;
		return -1;
	}
	// Only the number is kept, with no dup, so the descriptor must stay open while it is set.
	basil::copy_fd = fd;
	return 0;
}

} // extern "C"
