// Reporting shared by every module of the library and the tool: messages go
// to standard error behind the program name, as the err(3) family prints,
// or to the warning handler a program has set.
//
// A fatal condition ends the process (the default) or, once a program has
// chosen basil_set_fatal_mode(BASIL_FATAL_RETURN), throws fatal_error.  The
// throw unwinds to the public operation that was called, which releases
// what it made and returns its failure.  No fatal_error may cross a C
// frame: an Expat callback catches it and stops the parser, and every
// public operation catches it before it returns (see fatal_guard).
#ifndef BASIL_COMMON_DIAG_H
#define BASIL_COMMON_DIAG_H

#include "basil.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace basil {

// A fatal condition in the returning mode: its message, cut to the room of
// an exchange's reply_text, and the error source it stands for
// (BE_parser for a rejected response, BE_internal for exhausted memory,
// BE_system for the client, a descriptor or a read).  It holds its text
// inline, so throwing it needs no allocation beyond the exception itself.
class fatal_error {
public:
	fatal_error(uint32_t source, const char *fmt, va_list ap) noexcept;
	const char *what() const noexcept { return text_; }
	uint32_t source() const noexcept { return source_; }

private:
	uint32_t source_;
	char text_[sizeof(basil_exchange::reply_text)];
};

// Reports the condition and ends the process with exit status 1, or throws
// fatal_error with source BE_parser in the returning mode.
[[noreturn]] void fatal(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

// The same with another error source.
[[noreturn]] void fatal_as(uint32_t source, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

// Prints the message (or hands it to the warning handler) and returns -1,
// so that `return warning(...)` reads as the failure it reports.
int warning(const char *fmt, ...) noexcept
	__attribute__((format(printf, 1, 2)));

// Runs body() and returns its result.  A fatal_error thrown inside (the
// returning mode) ends here instead: its message goes once through
// warning(), then to *message when given, and `failure` is returned.  For
// the public operations, which must not let an exception out.
template <class Result, class Body>
Result fatal_guard(Result failure, Body &&body, char *message = nullptr,
                   size_t size = 0) noexcept
{
	try {
		return body();
	} catch (const fatal_error &e) {
		if (message && size)
			snprintf(message, size, "%s", e.what());
		warning("%s", e.what());
		return failure;
	}
}

} // namespace basil

#endif
