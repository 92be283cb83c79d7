#include "common/diag.h"

#include <cstdarg>
#include <err.h>

namespace basil {

void fatal(const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	verrx(1, fmt, ap);
}

int warning(const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	vwarnx(fmt, ap);
	va_end(ap);
	return -1;
}

} // namespace basil
