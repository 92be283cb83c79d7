#include "common/diag.h"

#include "common/settings.h"

#include <cstdarg>
#include <cstdio>
#include <err.h>

namespace basil {

fatal_error::fatal_error(uint32_t source, const char *fmt, va_list ap) noexcept
	: source_(source)
{
	vsnprintf(text_, sizeof text_, fmt, ap);
}

namespace {

[[noreturn]] void vfatal(uint32_t source, const char *fmt, va_list ap)
{
	if (fatal_returns()) {
		fatal_error error(source, fmt, ap);
		va_end(ap);
		throw error;
	}
	verrx(1, fmt, ap);
}

} // namespace

void fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfatal(BE_parser, fmt, ap);
}

void fatal_as(uint32_t source, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfatal(source, fmt, ap);
}

int warning(const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	void *arg;
	if (basil_warning_fn *fn = warning_handler(&arg)) {
		char text[1024];
		vsnprintf(text, sizeof text, fmt, ap);
		fn(arg, text);
	} else {
		vwarnx(fmt, ap);
	}
	va_end(ap);
	return -1;
}

} // namespace basil
