/*
 * Stores the process-wide settings that the public setters write and the library's readers fetch
 * on each call. The client path is published through an atomic pointer, where null stands for the
 * built-in path. A rejected path leaves the one in force untouched.
 */
#include "common/settings.h"

#include "common/client_path.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

// The # operator does not expand its argument, so the outer macro expands it first; without it the
// version string would hold macro names instead of numbers.
#define BASIL_STR2(x) #x
#define BASIL_STR(x) BASIL_STR2(x)

namespace basil {
namespace {

std::atomic<bool> returning{false};
std::atomic<unsigned> timeout{0};
basil_warning_fn *handler = nullptr;
void *handler_arg = nullptr;

// The path set at run time lives here; active points at it or at the
// built-in path.
char set_path[PATH_MAX];
std::atomic<const char *> active{nullptr};

} // namespace

const char *active_client_path() noexcept
{
	const char *path = active.load(std::memory_order_acquire);
	return path ? path : client_path;
}

unsigned timeout_seconds() noexcept
{
	return timeout.load(std::memory_order_relaxed);
}

bool fatal_returns() noexcept
{
	return returning.load(std::memory_order_relaxed);
}

basil_warning_fn *warning_handler(void **arg) noexcept
{
	*arg = handler_arg;
	return handler;
}

} // namespace basil

extern "C" {

const char *basil_library_version(void)
{
	return BASIL_STR(BASIL_VERSION_MAJOR) "." BASIL_STR(
		BASIL_VERSION_MINOR) "." BASIL_STR(BASIL_VERSION_PATCH);
}

void basil_set_fatal_mode(enum basil_fatal_mode mode)
{
	basil::returning.store(mode == BASIL_FATAL_RETURN);
}

int basil_set_client_path(const char *path)
{
	using namespace basil;
	if (!path) {
		active.store(nullptr, std::memory_order_release);
		return 0;
	}
	// The ordering query also needs room for " -Q" behind the path.
	if (path[0] != '/' || strlen(path) + 3 >= order_command_size ||
	    strlen(path) >= sizeof set_path) {
		// On Linux, where PATH_MAX is 4096, the longest path accepted has 4095 characters.
		errno = EINVAL;
		return -1;
	}
	if (access(path, X_OK) < 0)
		return -1;
	// Readers are pointed away from set_path before strcpy rewrites it; the release store
	// afterwards pairs with the acquire load in active_client_path, which then sees the whole
	// string.
	active.store(nullptr, std::memory_order_release);
	strcpy(set_path, path);
	active.store(set_path, std::memory_order_release);
	return 0;
}

const char *basil_client_path(void)
{
	return basil::active_client_path();
}

void basil_set_timeout(unsigned seconds)
{
	basil::timeout.store(seconds);
}

void basil_set_warning_handler(basil_warning_fn *fn, void *arg)
{
	basil::handler = fn;
	basil::handler_arg = fn ? arg : nullptr;
}

} // extern "C"
