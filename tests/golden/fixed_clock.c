/* A wall clock that only the golden runs set.  Preloaded into the program a
 * golden case runs (and, through the environment, into the client it
 * starts), it makes time(), gettimeofday() and clock_gettime() of the
 * real-time clocks read BASIL_TEST_CLOCK, in epoch seconds; every other
 * clock, and every reading while the variable is unset or not a number,
 * comes from the system.  So the programs themselves read no variable, and
 * the client and the program agree on one "now". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static int fixed_now(time_t *out)
{
	const char *text = getenv("BASIL_TEST_CLOCK");
	char *end;
	long long v;

	if (!text || !*text)
		return 0;
	v = strtoll(text, &end, 10);
	if (*end)
		return 0;
	*out = (time_t)v;
	return 1;
}

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
	static int (*real)(clockid_t, struct timespec *);

	if (!real)
		real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
	return real(id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
	time_t now;

	if ((id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && fixed_now(&now)) {
		ts->tv_sec = now;
		ts->tv_nsec = 0;
		return 0;
	}
	return real_clock_gettime(id, ts);
}

time_t time(time_t *t)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return (time_t)-1;
	if (t)
		*t = ts.tv_sec;
	return ts.tv_sec;
}

int gettimeofday(struct timeval *tv, void *tz)
{
	struct timespec ts;

	(void)tz;
	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return -1;
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	return 0;
}
