// The handlers of the envelope (Message, BasilResponse, ResponseData), of
// Engine and of Reserved.
#include "parser/conversions.h"
#include "parser/parser.h"

#include "common/diag.h"
#include "common/utf8.h"

#include <cstdio>
#include <cstring>

namespace basil {

void eh_msg(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"severity"};
	extract_attributes(ud, attrs, v, 1);
	if (ud->error == 0)
		snprintf(ud->bp->reply_text, sizeof ud->bp->reply_text, "%s: ", v[0]);
}

void eh_basil_response(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"protocol"};
	extract_attributes(ud, attrs, v, 1);
	const char *expected = basil_protocol_attr[ud->bp->version];
	if (*v[0] && strcmp(v[0], expected) != 0)
		fatal("Version mismatch: expected %s, but got %s", expected, v[0]);
}

namespace {

uint32_t error_source(const char *name) noexcept
{
	for (uint32_t e = BE_internal; e < BE_unknown; e++)
		if (strcmp(error_source_names[e], name) == 0)
			return e;
	return BE_unknown;
}

} // namespace

void eh_response_data(basil_parse_context *ud, const XML_Char **attrs)
{
	basil_exchange *bp = ud->bp;
	const char *v[] = {"method", "status"};
	extract_attributes(ud, attrs, v, 2);
	if (strcmp(v[1], "SUCCESS") == 0) {
		ud->error = BE_none;
		if (strcmp(v[0], basil_method_attr[bp->method]) != 0)
			fatal("method mismatch in=%s, out=%s",
			      basil_method_attr[bp->method], v[0]);
		return;
	}
	const char *e[] = {"error_source", "error_class"};
	extract_attributes(ud, attrs, e, 2);
	ud->error = error_source(e[0]);
	// The class is cleaned for the terminal before the reply is cut to its
	// size: cleaned afterwards, a class full of characters that show as
	// "?" would shrink the reply and lose the rest of it for nothing.
	char shown[sizeof bp->reply_text];
	terminal_text(shown, e[1], strnlen(e[1], sizeof shown - 1));
	// A long class cuts the reply, as it may.
	if (snprintf(bp->reply_text, sizeof bp->reply_text, "%s ALPS %s error: ", shown,
	             error_source_names[ud->error]) < 0)
		bp->reply_text[0] = '\0';
	if (strcmp(e[1], "TRANSIENT") == 0)
		ud->error |= BE_transient;
}

void eh_engine(basil_parse_context *ud, const XML_Char **attrs)
{
	char *reply = ud->bp->reply_text;
	const char *v[] = {"name", "version"};
	extract_attributes(ud, attrs, v, 2);
	if (strcmp(v[0], "ALPS") != 0)
		fatal("unknown engine name '%s'", v[0]);
	// A failed response explains itself in reply_text already; the
	// version must not take the place of that explanation.
	if (ud->error)
		return;
	strncpy(reply, v[1], sizeof ud->bp->reply_text - 1);
	reply[sizeof ud->bp->reply_text - 1] = '\0';
}

void eh_reserved(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id"};
	extract_attributes(ud, attrs, v, 1);
	ud->bp->mdata.rsvn->rsvn_id = u32_or_fail(v[0], "illegal reservation_id = %s");
	ud->counter[BT_reserved_node_array] = 0;
}

} // namespace basil
