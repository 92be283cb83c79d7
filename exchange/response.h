// The reading of a response: the exchange reads the client's output, owns
// its deadline and its signals, and hands each chunk to the push parser.
#ifndef BASIL_EXCHANGE_RESPONSE_H
#define BASIL_EXCHANGE_RESPONSE_H

#include "basil.h"
#include "exchange/client.h"

namespace basil {

// Parses the response read from fd (closed in every case) into bp, as
// parse_basil does, until the response ends, the parser has decided, or
// the deadline passes.  A read that a signal interrupts is made again.
// When the deadline passes first, reading stops, *timed_out is set,
// nothing is warned and -BE_system is returned, so that the caller can end
// the client and report the time-out in its own words; reply_text is left
// as it was, and the records already linked under mdata stay for the
// caller.  A client that keeps writing past the deadline is stopped all
// the same.  *timed_out is cleared otherwise.  While it waits, the kept
// standard error `side` (when not null) is drained; every chunk read is
// also written to copy_fd unless that is -1.  A read error is fatal
// ("read error on stream: len=-1"), in the returning mode -BE_system.
int read_response(basil_exchange *bp, int fd, const deadline &limit,
                  bool *timed_out, stderr_tail *side = nullptr,
                  int copy_fd = -1) noexcept;

} // namespace basil

#endif
