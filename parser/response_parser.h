// response_parser.h - the response parser as a push parser: the caller
// starts a parse for an exchange, hands it the response in chunks as they
// arrive, and ends it.  The exchange reads the client and owns its deadline;
// parse_basil is a short loop over this for a descriptor.
//
//     basil::response_parser parser;
//     parser.begin(bp);
//     while ((len = read(fd, buf, sizeof buf)) > 0 && parser.feed(buf, len))
//         ;
//     rc = parser.finish();   // or parser.abandon() on a time-out
//
// No member throws.  A fatal condition ends the process in the default mode,
// as in parse_basil; in the returning mode it is kept and comes back from
// finish() as the failure of its source, with its message in reply_text.
#ifndef BASIL_PARSER_RESPONSE_PARSER_H
#define BASIL_PARSER_RESPONSE_PARSER_H

#include "parser/parser.h"

#include <cstddef>
#include <expat.h>
#include <memory>
#include <type_traits>

namespace basil {

struct expat_free {
	void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using expat_handle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, expat_free>;

// The most bytes of one token of a response (a start tag with its
// attributes, a comment, a reference) that the parser holds while it waits
// for the token's end: 16 MiB.  The longest start tag of a 27,000-node
// inventory is under 1 KiB; without a bound Expat would keep a token of any
// length in memory, twice over while its buffer grows.  Text is not held
// (a Message keeps what reply_text can take), nor white space.
constexpr size_t MAX_RESPONSE_TOKEN = size_t{16} << 20;

class response_parser {
public:
	response_parser() noexcept = default;
	~response_parser() { abandon(); }
	response_parser(const response_parser &) = delete;
	response_parser &operator=(const response_parser &) = delete;

	// Starts the parse of the response to bp's request (bp's version,
	// method and mdata as parse_basil needs them), ending any parse begun
	// before.  memory, when given, is the allocator Expat uses (for tests
	// of exhaustion).
	void begin(basil_exchange *bp,
	           const XML_Memory_Handling_Suite *memory = nullptr) noexcept;

	// Parses the next len bytes of the response.  True while the outcome
	// still depends on what follows; false once it is known (the document
	// was rejected or a fatal condition met), after which more bytes are
	// ignored.  An ALPS failure does not end the parse, so that its Message
	// is whole however the input arrives.
	bool feed(const char *data, size_t len) noexcept;

	// The end of the response: the final parse and the check that a
	// response that ALPS did not fail carries BasilResponse, ResponseData
	// and its method's element.  Returns 0, or the negated
	// error word as parse_basil does, its text in reply_text and warned
	// once.  The reserved nodes are put in order however the parse ended.
	int finish() noexcept;

	// Ends the parse without an outcome (the caller gave up waiting):
	// nothing is warned, reply_text keeps what the parse wrote, and the
	// records under mdata stay for the caller.  Does nothing when no parse
	// is under way.
	void abandon() noexcept;

private:
	bool feed_piece(const char *data, int len, bool final) noexcept;
	bool token_too_long() noexcept;
	void check_payload() noexcept;
	void end() noexcept;

	expat_handle parser_;
	basil_parse_context ud_{};
	bool active_ = false;   // begun, and neither finished nor abandoned
	bool decided_ = false;  // the outcome is known; bytes are ignored
	uint64_t fed_ = 0;      // bytes handed to Expat
};

} // namespace basil

#endif
