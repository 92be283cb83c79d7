// The status report: the system line, the node counts and the reservation
// table of a full inventory.
#ifndef BASIL_TOOL_REPORT_H
#define BASIL_TOOL_REPORT_H

#include "basil.h"

#include <cstdio>
#include <ctime>

namespace basil {

// The clock reading every time text is compared against: read at the first
// call of this or of format_time, the same for the rest of the run.
time_t report_clock() noexcept;

// The time in local time: " 9:42 am" on the local calendar day of
// report_clock(), "Mon,  8:05 pm" on any other.  The text stays valid until
// the next call.  Fatal when the time cannot be converted.
const char *format_time(time_t t) noexcept;

// Writes the text of `field` (at most n bytes; it need not be terminated)
// into `out`, which holds n + 1 bytes, so that a terminal shows it as it
// stands: each C0 or C1 control character, DEL, bidirectional override or
// isolate (U+202A to U+202E, U+2066 to U+2069), and each byte that does not
// begin a well-formed UTF-8 character, becomes one '?'.  Returns out,
// always terminated.
char *terminal_text(char *out, const char *field, size_t n) noexcept;

// The login or group name of an id, or its decimal text when the database
// has no entry; valid until the next call of the same function.  Each id
// is looked up once per run and its answer kept (an entry added to the
// database later is not seen); calls from several threads are safe, but
// share the one decimal buffer of each function.
const char *uid_to_name(uint32_t uid) noexcept;
const char *gid_to_name(uint32_t gid) noexcept;

// Prints the report of a full inventory at the given version onto fp.
void print_report(FILE *fp, basil_version version,
                  const basil_inventory *inv) noexcept;

} // namespace basil

#endif
