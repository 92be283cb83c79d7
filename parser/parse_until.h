// The parse of a response from a client with a deadline, for the exchange.
#ifndef BASIL_PARSER_PARSE_UNTIL_H
#define BASIL_PARSER_PARSE_UNTIL_H

#include "basil.h"

#include <ctime>

namespace basil {

// parse_basil with a deadline on CLOCK_MONOTONIC (nullptr for none).  When
// the deadline passes before the response has ended, reading stops,
// *timed_out is set, nothing is warned and -BE_system is returned, so that
// the caller can end the client and report the time out in its own words.
// The descriptor is closed as always; reply_text is left as it was, and
// the records already linked under mdata stay for the caller.  A client
// that keeps writing past the deadline is stopped all the same.  Never
// throws; *timed_out is cleared otherwise.  Every chunk read is also
// written to copy_fd unless it is -1.  The calling thread's failure record
// (basil_last_failure) is cleared, then set by a failed parse.
int parse_basil_until(basil_exchange *bp, int fd, const timespec *deadline,
                      bool *timed_out, int copy_fd = -1);

} // namespace basil

#endif
