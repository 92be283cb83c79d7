// Linked into a test build of basil-status with -Wl,--wrap=malloc and
// --wrap=calloc, so that it sees every malloc and calloc of the tool's and
// the library's own objects (not those made inside the C or C++ runtime or
// Expat), counted together:
//   BASIL_FAIL_CALLOC=N         the Nth such call (from 1) returns NULL, as
//                               an exhausted allocator would
//   BASIL_CALLOC_COUNT_FILE=F   the number of calls is written to F at exit
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);

namespace {

unsigned long calls;

void write_count()
{
	if (const char *path = getenv("BASIL_CALLOC_COUNT_FILE"))
		if (FILE *fp = fopen(path, "w")) {
			fprintf(fp, "%lu\n", calls);
			fclose(fp);
		}
}

unsigned long failing_call()
{
	static const unsigned long n = [] {
		atexit(write_count);
		const char *v = getenv("BASIL_FAIL_CALLOC");
		return v ? strtoul(v, nullptr, 10) : 0ul;
	}();
	return n;
}

} // namespace

namespace {

bool fails_now()
{
	const unsigned long fail_at = failing_call();
	if (++calls != fail_at)
		return false;
	errno = ENOMEM;
	return true;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	return fails_now() ? nullptr : __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	return fails_now() ? nullptr : __real_calloc(count, size);
}
