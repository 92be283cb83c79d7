#include "common/diag.h"

#include "common/settings.h"
#include "common/utf8.h"

#include <cstdarg>
#include <cstdio>
#include <err.h>

namespace basil {

fatal_error::fatal_error(uint32_t source, const char *fmt, va_list ap) noexcept
	: source_(source)
{
	vsnprintf(text_, sizeof text_, fmt, ap);
	terminal_clean(text_, sizeof text_);
}

namespace {

// Messages quote responses, whose text may hold anything: each is shown
// as the report shows a response's text (terminal_text), so that no
// control character or escape sequence reaches the terminal.
constexpr size_t MESSAGE_SIZE = 1024;

void format_message(char (&text)[MESSAGE_SIZE], const char *fmt, va_list ap) noexcept
{
	vsnprintf(text, sizeof text, fmt, ap);
	terminal_clean(text, sizeof text);
}

[[noreturn]] void vfatal(uint32_t source, const char *fmt, va_list ap)
{
	if (fatal_returns()) {
		fatal_error error(source, fmt, ap);
		va_end(ap);
		throw error;
	}
	char text[MESSAGE_SIZE];
	format_message(text, fmt, ap);
	errx(1, "%s", text);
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
	char text[MESSAGE_SIZE];
	format_message(text, fmt, ap);
	va_end(ap);
	void *arg;
	if (basil_warning_fn *fn = warning_handler(&arg))
		fn(arg, text);
	else
		warnx("%s", text);
	return -1;
}

} // namespace basil
