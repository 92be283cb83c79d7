// The status report: the system line, the node counts and the reservation
// table of a full inventory.
#ifndef BASIL_TOOL_REPORT_H
#define BASIL_TOOL_REPORT_H

#include "basil.h"

#include <cstdio>
#include <ctime>

namespace basil {

// The time in local time: " 9:42 am" on the UTC day of the first call's
// clock reading, "Mon,  8:05 pm" on any other.  The text stays valid until
// the next call.  Fatal when the time cannot be converted.
const char *format_time(time_t t) noexcept;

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
