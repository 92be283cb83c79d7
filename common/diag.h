// Reporting shared by every module of the library and the tool: messages go
// to standard error behind the program name, as the err(3) family prints.
#ifndef BASIL_COMMON_DIAG_H
#define BASIL_COMMON_DIAG_H

namespace basil {

// Prints the message and ends the process with exit status 1.
[[noreturn]] void fatal(const char *fmt, ...) noexcept
	__attribute__((format(printf, 1, 2)));

// Prints the message and returns -1, so that `return warning(...)` reads as
// the failure it reports.
int warning(const char *fmt, ...) noexcept
	__attribute__((format(printf, 1, 2)));

} // namespace basil

#endif
