// The push parser over Expat, and parse_basil as a loop over it.
#include "parser/response_parser.h"

#include "common/descriptor.h"
#include "common/diag.h"
#include "common/failure.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace basil {

namespace {

// The most bytes handed to Expat at once, which takes an int.
constexpr size_t FEED_PIECE = size_t{1} << 20;

// A document cut or malformed after ALPS reported an error (a client that
// died inside its Message) keeps that error, with the Message text gathered
// so far: the failure ALPS reported is what the caller has to know, and the
// broken rest only follows from it.
void report_parse_error(basil_parse_context *ud, XML_Parser parser,
                        const char *chunk, size_t len) noexcept
{
	if (ud->error)
		return;
	basil_exchange *bp = ud->bp;
	const char *what = XML_ErrorString(XML_GetErrorCode(parser));
	// The chunk may be long: no more of it is read than fits.
	const int shown = static_cast<int>(std::min(len, sizeof bp->reply_text));
	snprintf(bp->reply_text, sizeof bp->reply_text,
	         "Basil %s %s response parse error: %s at line %lu: '%.*s'",
	         basil_version_name[bp->version], basil_method_attr[bp->method],
	         what ? what : "unknown error",
	         static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), shown,
	         chunk ? chunk : "");
	ud->error = BE_parser;
	ud->rejected = true;
}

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
	if (ud_.failure) {
		decided_ = true;
	} else if (status == XML_STATUS_ERROR) {
		report_parse_error(&ud_, parser_.get(), data, static_cast<size_t>(len));
		decided_ = true;
	} else if (status == XML_STATUS_SUSPENDED) {
		ud_.error = BE_parser;
		ud_.rejected = true;
		decided_ = true;
	}
	return !decided_;
}

int response_parser::finish() noexcept
{
	if (!active_)
		return -BE_internal;
	if (!decided_)
		feed_piece(nullptr, 0, true);
	end();
	basil_exchange *bp = ud_.bp;
	if (ud_.failure) {
		snprintf(bp->reply_text, sizeof bp->reply_text, "%s", ud_.failure->what());
		ud_.error = ud_.failure->source();
	}
	const int rc = -static_cast<int>(ud_.error);
	if (ud_.error) {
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
