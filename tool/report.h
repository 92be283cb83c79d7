// The status report: the system line, the node counts and the reservation
// table of a full inventory.
#ifndef BASIL_TOOL_REPORT_H
#define BASIL_TOOL_REPORT_H

#include "basil.h"
#include "common/utf8.h"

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

// terminal_text (common/utf8.h) shows every text of a response.  Text
// columns are padded by characters, not bytes, so that a name in UTF-8
// keeps its table aligned; ASCII text is padded as printf pads it.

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
