// The request side of an exchange: the document written to the client.
//
// Text values go out as XML 1.0 character data: & < > " as the predefined
// entities, tab, line feed and carriage return as character references (an
// attribute value would otherwise reach the client with them turned into
// blanks), everything else as it stands.  A text must be UTF-8 and may hold
// only characters XML allows; the writer puts a U+FFFD reference in place
// of anything else, so the document stays well-formed, and tells the first
// such text to a caller that asks.
#ifndef BASIL_EXCHANGE_REQUEST_H
#define BASIL_EXCHANGE_REQUEST_H

#include "basil.h"

#include <cstdio>

namespace basil {

// The first text of a request that cannot be sent as it stands, as a phrase
// naming the field ("params[0].labels[1].name holds U+0007 at offset 2,
// which XML does not allow"); empty while every text was fine.
struct request_fault {
	char text[192] = "";
	bool any() const noexcept { return text[0] != '\0'; }
};

// Writes the whole request document of bp onto fp.  With fault given, the
// first text that could not be sent as it stands is described there.
void write_request(FILE *fp, const basil_exchange *bp,
                   request_fault *fault = nullptr) noexcept;

} // namespace basil

#endif
