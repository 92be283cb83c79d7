// The push parser over Expat, and parse_basil as a loop over it.
#include "parser/response_parser.h"

#include "common/descriptor.h"
#include "common/diag.h"
#include "common/failure.h"
#include "common/utf8.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace basil {

namespace {

// The most bytes handed to Expat at once: a caller's chunk of any size is
// fed in pieces, so that what Expat copies of an unfinished token stays
// within MAX_RESPONSE_TOKEN and this.
constexpr size_t FEED_PIECE = size_t{1} << 20;

// A document cut or malformed after ALPS reported an error (a client that
// died inside its Message) keeps that error, with the Message text gathered
// so far: the failure ALPS reported is what the caller has to know, and the
// broken rest only follows from it.  Expat running out of memory is the
// library's failure, not the document's.
void report_parse_error(basil_parse_context *ud, XML_Parser parser,
                        const char *chunk, size_t len) noexcept
{
	if (ud->error)
		return;
	basil_exchange *bp = ud->bp;
	const XML_Error code = XML_GetErrorCode(parser);
	const char *what = XML_ErrorString(code);
	// The chunk may be long: no more of it is read than fits.
	const int shown = static_cast<int>(std::min(len, sizeof bp->reply_text));
	snprintf(bp->reply_text, sizeof bp->reply_text,
	         "Basil %s %s response parse error: %s at line %lu: '%.*s'",
	         basil_version_name[bp->version], basil_method_attr[bp->method],
	         what ? what : "unknown error",
	         static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), shown,
	         chunk ? chunk : "");
	ud->error = code == XML_ERROR_NO_MEMORY ? BE_internal : BE_parser;
	ud->rejected = true;
}

// The payload element each method's response must carry.
constexpr uint32_t payload_tag[BM_MAX] = {
	BT_MAX, BT_reserved, BT_confirmed, BT_released, BT_engine, BT_inventory,
};

} // namespace

void response_parser::begin(basil_exchange *bp,
                            const XML_Memory_Handling_Suite *memory) noexcept
{
	assert(bp && bp->version < BV_MAX && bp->method < BM_MAX);
	assert(bp->method == BM_engine || bp->mdata.raw != NULL);
	abandon();
	failure_clear();
	ud_ = basil_parse_context{};
	ud_.bp = bp;
	active_ = true;
	decided_ = false;
	fed_ = 0;
	try {
		parser_.reset(memory ? XML_ParserCreate_MM(nullptr, memory, nullptr)
		                     : XML_ParserCreate(nullptr));
		if (!parser_)
			fatal_as(BE_internal, "can not allocate memory for parser");
	} catch (const fatal_error &e) {
		ud_.failure = e;
		decided_ = true;
		return;
	}
	basil_register_callbacks(parser_.get(), &ud_);
}

bool response_parser::feed(const char *data, size_t len) noexcept
{
	while (!decided_ && len > 0) {
		const size_t piece = std::min(len, FEED_PIECE);
		feed_piece(data, static_cast<int>(piece), false);
		data += piece;
		len -= piece;
	}
	return !decided_;
}

// One call of Expat; false when it decided the outcome.
bool response_parser::feed_piece(const char *data, int len, bool final) noexcept
{
	const XML_Status status = XML_Parse(parser_.get(), data, len, final);
	fed_ += static_cast<unsigned>(len);
	if (ud_.failure) {
		decided_ = true;
	} else if (status == XML_STATUS_ERROR) {
		report_parse_error(&ud_, parser_.get(), data, static_cast<size_t>(len));
		decided_ = true;
	} else if (status == XML_STATUS_SUSPENDED) {
		ud_.error = BE_parser;
		ud_.rejected = true;
		decided_ = true;
	} else if (token_too_long()) {
		decided_ = true;
	}
	return !decided_;
}

// Past a piece, Expat holds the bytes from the start of the token it still
// waits on; more than MAX_RESPONSE_TOKEN of them is no response a machine
// sends, and is refused before it takes the memory.
bool response_parser::token_too_long() noexcept
{
	const XML_Index at = XML_GetCurrentByteIndex(parser_.get());
	if (fed_ - static_cast<uint64_t>(std::max<XML_Index>(at, 0)) <= MAX_RESPONSE_TOKEN)
		return false;
	const basil_exchange *bp = ud_.bp;
	snprintf(ud_.bp->reply_text, sizeof ud_.bp->reply_text,
	         "Basil %s %s response holds a token longer than %zu bytes at line %lu",
	         basil_version_name[bp->version], basil_method_attr[bp->method],
	         MAX_RESPONSE_TOKEN,
	         static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_.get())));
	ud_.error = BE_parser;
	ud_.rejected = true;
	return true;
}

// A response that ended well without the element its method asks for
// would read as an empty success: it fails, naming what is missing.
void response_parser::check_payload() noexcept
{
	basil_exchange *bp = ud_.bp;
	const uint32_t needed[] = {BT_basil_response, BT_response_data, payload_tag[bp->method]};
	for (uint32_t tag : needed) {
		if (tag >= BT_MAX || ud_.counter[tag])
			continue;
		snprintf(bp->reply_text, sizeof bp->reply_text,
		         "Basil %s %s response without %s element",
		         basil_version_name[bp->version], basil_method_attr[bp->method],
		         tags_v31[tag].name);
		ud_.error = BE_parser;
		ud_.rejected = true;
		return;
	}
}

int response_parser::finish() noexcept
{
	if (!active_)
		return -BE_internal;
	if (!decided_)
		feed_piece(nullptr, 0, true);
	if (!ud_.failure && !ud_.error)
		check_payload();
	end();
	basil_exchange *bp = ud_.bp;
	if (ud_.failure) {
		snprintf(bp->reply_text, sizeof bp->reply_text, "%s", ud_.failure->what());
		ud_.error = ud_.failure->source();
	}
	const int rc = -static_cast<int>(ud_.error);
	if (ud_.error) {
		terminal_clean(bp->reply_text, sizeof bp->reply_text);
		warning("%s", bp->reply_text);
		const bool alps = !ud_.failure && !ud_.rejected;
		failure_set(failure_kind_of(rc, alps), rc, 0, bp->reply_text);
	}
	return rc;
}

void response_parser::abandon() noexcept
{
	if (active_)
		end();
}

void response_parser::end() noexcept
{
	ns_build_finish(&ud_.rsvd_nodes);
	parser_.reset();
	ud_.parser = nullptr;
	active_ = false;
	decided_ = true;
}

// ---------------------------------------------------------------------------
// parse_basil

namespace {

// The next chunk of the response: its length, or 0 at its end.  A signal
// that interrupts the read is no error of the stream (the caller may handle
// signals without SA_RESTART): the read is made again.
size_t read_chunk(int fd, char *buf, size_t size)
{
	for (;;) {
		const ssize_t len = read(fd, buf, size);
		if (len >= 0)
			return static_cast<size_t>(len);
		if (errno != EINTR)
			fatal_as(BE_system, "read error on stream: len=%d", static_cast<int>(len));
	}
}

} // namespace

int parse_descriptor(basil_exchange *bp, int fd) noexcept
{
	descriptor in(fd);
	response_parser parser;
	parser.begin(bp);
	char buf[PARSE_BUFSIZE];
	try {
		size_t len;
		do
			len = read_chunk(in.get(), buf, sizeof buf);
		while (len > 0 && parser.feed(buf, len));
	} catch (const fatal_error &e) {
		const int read_errno = errno;
		snprintf(bp->reply_text, sizeof bp->reply_text, "%s", e.what());
		parser.abandon();
		warning("%s", bp->reply_text);
		const int rc = -static_cast<int>(e.source());
		failure_set(failure_kind_of(rc, false), rc, read_errno, bp->reply_text);
		return rc;
	}
	return parser.finish();
}

} // namespace basil

extern "C" int parse_basil(basil_exchange *bp, int fd)
{
	return basil::parse_descriptor(bp, fd);
}
