// The request side of an exchange: the tails that follow the common header.
#ifndef BASIL_EXCHANGE_REQUEST_H
#define BASIL_EXCHANGE_REQUEST_H

#include "basil.h"

#include <cstdio>

namespace basil {

// Writes the whole request document of bp onto fp.
void write_request(FILE *fp, const basil_exchange *bp) noexcept;

// Writes the RESERVE, CONFIRM or RELEASE tail of bp's request onto fp.
void write_rsvn_tail(FILE *fp, const basil_exchange *bp) noexcept;

} // namespace basil

#endif
