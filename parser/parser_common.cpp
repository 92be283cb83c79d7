// The response parser core: tag tables, Expat callbacks, the services every
// element handler uses, and the envelope handlers.
#include "parser/parser.h"

#include "common/diag.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace basil {

const char *const error_source_names[BE_MAX] = {
	"", "INTERNAL", "SYSTEM", "PARSER", "SYNTAX", "BACKEND", "UNKNOWN",
};

const char *const error_texts[BE_MAX] = {
	"no ALPS error",
	"internal error: unexpected condition encountered",
	"system call failed",
	"XML parser error",
	"improper XML content or structure",
	"ALPS backend error",
	"UNKNOWN ALPS ERROR",
};

namespace {
constexpr uint8_t ANY_DEPTH = 255; // Message: never compared
constexpr uint32_t TAG_UNSUPPORTED = 7;
} // namespace

constexpr tag_rule tags_v10[BT_segment_array + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, nullptr},
	{"Released", 2, true, nullptr},
	{"Engine", 2, true, eh_engine},
	{"Inventory", 2, true, nullptr},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node},
	{"ProcessorArray", 5, true, nullptr},
	{"Processor", 6, false, eh_proc},
	{"ProcessorAllocation", 7, false, eh_proc_alloc},
	{"MemoryArray", 5, true, nullptr},
	{"Memory", 6, false, eh_mem},
	{"MemoryAllocation", 7, false, eh_mem_alloc},
	{"LabelArray", 5, true, nullptr},
	{"Label", 6, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation},
	{nullptr, 0, false, nullptr},
};

constexpr tag_rule tags_v11[BT_reserved_node_array + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, nullptr},
	{"Released", 2, true, nullptr},
	{"Engine", 2, true, eh_engine},
	{"Inventory", 2, true, nullptr},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node},
	{"ProcessorArray", 7, true, nullptr},
	{"Processor", 8, false, eh_proc},
	{"ProcessorAllocation", 9, false, eh_proc_alloc},
	{"MemoryArray", 7, true, nullptr},
	{"Memory", 8, false, eh_mem},
	{"MemoryAllocation", 9, false, eh_mem_alloc},
	{"LabelArray", 7, true, nullptr},
	{"Label", 8, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation_v11},
	{"SegmentArray", 5, true, nullptr},
	{"Segment", 6, false, eh_segment},
	{"ApplicationArray", 5, true, nullptr},
	{"Application", 6, false, eh_application},
	{"CommandArray", 7, true, nullptr},
	{"Command", 8, false, eh_command},
	{nullptr, 0, false, nullptr},
};

constexpr tag_rule tags_v31[BT_MAX + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, eh_confirmed},
	{"Released", 2, true, eh_released},
	{"Engine", 2, true, eh_engine_v31},
	{"Inventory", 2, true, eh_inventory_v31},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node_v31},
	{"ProcessorArray", 7, true, nullptr},
	{"Processor", 8, false, eh_proc},
	{"ProcessorAllocation", 9, false, eh_proc_alloc},
	{"MemoryArray", 7, true, nullptr},
	{"Memory", 8, false, eh_mem},
	{"MemoryAllocation", 9, false, eh_mem_alloc},
	{"LabelArray", 7, true, nullptr},
	{"Label", 8, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation_v31},
	{"SegmentArray", 5, true, nullptr},
	{"Segment", 6, false, eh_segment},
	{"ApplicationArray", 5, true, nullptr},
	{"Application", 6, false, eh_application},
	{"CommandArray", 7, true, nullptr},
	{"Command", 8, false, eh_command},
	{"ReservedNodeArray", 3, true, nullptr},
	{"ReservedNode", 4, false, eh_reserved_node_v31},
	{nullptr, 0, false, nullptr},
};

const tag_rule *const tag_tables[BV_MAX] = {tags_v10, tags_v11, tags_v11,
                                            tags_v31};

namespace {
constexpr uint8_t method_classes[BT_MAX] = {
	BM_none,      BM_none,      BM_none,      BM_reserve,   BM_confirm,
	BM_release,   BM_engine,    BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_reserve,   BM_reserve,
};
} // namespace

uint32_t tag_method_class(uint32_t tag) noexcept
{
	return tag < BT_MAX ? method_classes[tag] : TAG_UNSUPPORTED;
}

// Every table lists its elements in the same order, each is a prefix of
// tags_v31, and no table holds a name twice: so an element has one index
// in every table that holds it (method_classes relies on that), and the
// cache of starting_tag finds the row that a first-match scan finds.
namespace {

constexpr bool const_same_text(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// The tables must agree on every row they share: same name, same unique
// flag, same depth (but for what protocol 1.0 puts directly into a Node);
// and no name may occur twice.
constexpr bool tables_agree()
{
	for (uint32_t t = 0; t < BT_MAX; t++) {
		const tag_rule &r = tags_v31[t];
		const bool in_v10_node = t >= BT_processor_array && t <= BT_label;
		const tag_rule *other[] = {t < BT_segment_array ? &tags_v10[t] : nullptr,
		                           t < BT_reserved_node_array ? &tags_v11[t] : nullptr};
		for (const tag_rule *o : other)
			if (o && (!const_same_text(o->name, r.name) || o->unique != r.unique ||
			          (o->depth != r.depth && !(o == &tags_v10[t] && in_v10_node))))
				return false;
		for (uint32_t u = 0; u < t; u++)
			if (const_same_text(tags_v31[u].name, r.name))
				return false;
	}
	return tags_v10[BT_segment_array].name == nullptr &&
	       tags_v11[BT_reserved_node_array].name == nullptr &&
	       tags_v31[BT_MAX].name == nullptr;
}
static_assert(tables_agree(), "tag tables must list distinct rows alike");

} // namespace

int tag_lookup(uint32_t version, const char *name) noexcept
{
	if (version >= BV_MAX)
		return -1;
	const tag_rule *table = tag_tables[version];
	for (int tag = 0; table[tag].name; tag++)
		if (same_text(table[tag].name, name))
			return tag;
	return -1;
}

// ---------------------------------------------------------------------------
// Services of the element handlers

namespace {

// The attributes are exactly the names asked for, in the order asked: the
// way responses list them, and then every name is found once.
bool in_request_order(const XML_Char **attrs, const char **names, int count) noexcept
{
	for (int i = 0; i < count; i++)
		if (!attrs[2 * i] || !same_text(attrs[2 * i], names[i]))
			return false;
	if (attrs[2 * count])
		return false;
	for (int i = 0; i < count; i++)
		names[i] = attrs[2 * i + 1];
	return true;
}

// Any other order: for each name from the last to the first, a walk over
// every attribute.
[[gnu::noinline]] void extract_each(const XML_Char **attrs, const char **names,
                                    int count)
{
	for (int i = count - 1; i >= 0; i--) {
		const char *value = nullptr;
		for (const XML_Char **a = attrs; a && a[0]; a += 2) {
			if (!same_text(a[0], names[i]))
				continue;
			if (value)
				fatal("multiple '%s' occurrences", names[i]);
			value = a[1];
		}
		if (!value)
			fatal("unspecified '%s' attribute", names[i]);
		names[i] = value;
	}
}

} // namespace

void extract_attributes(const XML_Char **attrs, const char **names, int count)
{
	assert(count >= 0);
	if (!attrs || !in_request_order(attrs, names, count))
		extract_each(attrs, names, count);
}

void *alloc_zeroed(size_t size)
{
	void *block = calloc(1, size);
	if (!block)
		fatal_as(BE_internal, "can not allocate %d", static_cast<int32_t>(size));
	return block;
}

void copy_text(char *field, size_t size, const char *text) noexcept
{
	strncpy(field, text, size);
}

namespace {

// What strtoull in base 0 gives for a text of 1 to 19 decimal digits
// without a leading 0 (or the text "0"), which cannot overflow; false for
// every other text, which takes the general road.  Nearly every number of
// a response is such a text.
bool plain_decimal(const char *text, uint64_t *out) noexcept
{
	uint64_t value = static_cast<unsigned char>(text[0]) - '0';
	if (value == 0 && text[1] == '\0') {
		*out = 0;
		return true;
	}
	if (value - 1 >= 9)
		return false;
	int i = 1;
	for (; i < 19; i++) {
		const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
		if (digit > 9)
			break;
		value = value * 10 + digit;
	}
	if (text[i] != '\0')
		return false;
	*out = value;
	return true;
}

// strtoull in base 0 with the strict checks, for the texts plain_decimal
// leaves; out of line, so that the common road stays short.
[[gnu::noinline]] int general_u64(const char *text, uint64_t *out) noexcept
{
	char *end;
	errno = 0;
	const unsigned long long value = strtoull(text, &end, 0);
	*out = value;
	if ((errno == ERANGE && value == ULLONG_MAX) || (errno != 0 && value == 0) ||
	    end == text || *end != '\0')
		return -1;
	return 1;
}

// The strict conversion to 64 bits, in line in each of the three public
// ones.
inline int convert_u64(const char *text, uint64_t *out) noexcept
{
	return plain_decimal(text, out) ? 1 : general_u64(text, out);
}

} // namespace
} // namespace basil

extern "C" int text_to_u64(const char *text, uint64_t *out)
{
	return basil::convert_u64(text, out);
}

extern "C" int text_to_u32(const char *text, uint32_t *out)
{
	uint64_t value;
	if (basil::convert_u64(text, &value) < 0 || value > UINT32_MAX)
		return -1;
	*out = static_cast<uint32_t>(value);
	return 1;
}

extern "C" int text_to_time(const char *text, time_t *out)
{
	uint64_t value;
	if (basil::convert_u64(text, &value) < 0)
		return -1;
	*out = static_cast<time_t>(value);
	return 1;
}

extern "C" const char *basil_error_text(int rc)
{
	if (rc >= 0)
		return basil::error_texts[BE_none];
	// The magnitude in unsigned arithmetic, so that INT_MIN is no overflow.
	unsigned source = (0u - static_cast<unsigned>(rc)) & 0xff;
	if (source > BE_unknown)
		source = BE_unknown;
	return basil::error_texts[source];
}

// ---------------------------------------------------------------------------
// Callbacks

namespace basil {

namespace {

basil_parse_context *context_of(void *user_data) noexcept
{
	return static_cast<basil_parse_context *>(user_data);
}

void check_attributes(const tag_rule &rule, const XML_Char *name,
                      const XML_Char **attrs)
{
	const bool has_attrs = attrs && attrs[0];
	if (!rule.handler && has_attrs)
		fatal("Unexpected attribute '%s' in %s", attrs[0], name);
	if (rule.handler && !has_attrs)
		fatal("Tag %s without expected attributes", name);
}

// Expat hands text to the callback only while the innermost open element
// is a Message: the white space between all other elements, the bulk of an
// inventory, is not reported at all.
void follow_text(basil_parse_context *ud) noexcept
{
	const bool in_message = ud->depth > 0 && ud->depth <= MAX_TAG_DEPTH &&
	                        ud->stack[ud->depth - 1] == BT_message;
	if (ud->parser && in_message != ud->text_on) {
		XML_SetCharacterDataHandler(ud->parser, in_message ? basil_char_data : nullptr);
		ud->text_on = in_message;
	}
}

// The tag index of a starting element, or -1.  Siblings mostly repeat, so
// the element that last started at this depth is tried first; it is a row
// of this version's table (or Message, the initial guess), so a match is
// the row the lookup would find.
int starting_tag(basil_parse_context *ud, const XML_Char *name) noexcept
{
	const uint32_t version = ud->bp->version;
	uint8_t &last = ud->last_start[ud->depth < MAX_TAG_DEPTH ? ud->depth : 0];
	if (same_text(name, tag_tables[version][last].name))
		return last;
	const int tag = tag_lookup(version, name);
	if (tag >= 0)
		last = static_cast<uint8_t>(tag);
	return tag;
}

// The checks of a starting element, in the order that decides which fault
// a response with several is reported for.
void start_element(basil_parse_context *ud, const XML_Char *name,
                   const XML_Char **attrs)
{
	const basil_exchange *bp = ud->bp;
	ud->text_fresh = true;

	const int tag = starting_tag(ud, name);
	if (tag < 0)
		fatal("Unrecognized XML start tag '%s'", name);
	const uint32_t method_class = method_classes[tag];
	if (method_class == TAG_UNSUPPORTED)
		fatal("Unsupported XML start tag '%s'", name);
	if (method_class != BM_none && method_class != bp->method)
		fatal("Unexpected '%s' start tag within %u response, expected %u",
		      name, method_class, bp->method);

	const tag_rule &rule = tag_tables[bp->version][tag];
	if (tag != BT_message) {
		if (ud->depth != rule.depth)
			fatal("Tag '%s' appeared at depth %d instead of %d", name,
			      ud->depth, rule.depth);
		if (ud->counter[tag] && rule.unique)
			fatal("Multiple occurrences of %s in document", name);
	}
	if (ud->depth >= MAX_TAG_DEPTH)
		fatal("BUG: maximum tag depth reached");
	ud->stack[ud->depth] = tag;
	ud->open_name[ud->depth] = name;
	ud->counter[tag]++;

	check_attributes(rule, name, attrs);
	if (rule.handler)
		rule.handler(ud, attrs);
	ud->depth++;
	if (tag == BT_message || ud->text_on)
		follow_text(ud);
}

// Keeps a fatal condition of the returning mode for parse_basil and stops
// the parser, so that the exception ends here, short of Expat's frames.
void keep_failure(basil_parse_context *ud, const fatal_error &failure) noexcept
{
	ud->failure = failure;
	if (ud->parser)
		XML_StopParser(ud->parser, XML_FALSE);
}

} // namespace

void basil_start_element(void *user_data, const XML_Char *name,
                         const XML_Char **attrs) noexcept
{
	basil_parse_context *ud = context_of(user_data);
	if (ud->failure)
		return;
	try {
		start_element(ud, name, attrs);
	} catch (const fatal_error &e) {
		keep_failure(ud, e);
	}
}

namespace {

// The tag index of the element that ends at ud->depth; fatal when name is
// no element of the table or not the element open there.  Expat matches
// end tags to start tags and mostly hands over the very text it gave the
// start callback, so that is tried first.
uint32_t ending_tag(const basil_parse_context *ud, const XML_Char *name)
{
	const tag_rule *table = tag_tables[ud->bp->version];
	if (ud->depth < MAX_TAG_DEPTH &&
	    (name == ud->open_name[ud->depth] ||
	     strcmp(table[ud->stack[ud->depth]].name, name) == 0))
		return ud->stack[ud->depth];
	if (tag_lookup(ud->bp->version, name) < 0)
		fatal("Unknown end tag '%s'", name);
	fatal("Non-matching end element '%s'", name);
}

void count_node(const basil_parse_context *ud) noexcept
{
	basil_inventory *inv = ud->bp->mdata.inv;
	if (ud->node_allocated) {
		inv->nodes_batch++;
	} else if (ud->node_available) {
		inv->nodes_avail++;
		inv->nodes_batch++;
	}
	inv->nodes_total++;
}

void end_element(basil_parse_context *ud, const XML_Char *name)
{
	ud->depth--;
	ud->text_fresh = true;
	if (ending_tag(ud, name) == BT_node)
		count_node(ud);
	if (ud->text_on || (ud->depth > 0 && ud->depth <= MAX_TAG_DEPTH &&
	                    ud->stack[ud->depth - 1] == BT_message))
		follow_text(ud);
}

} // namespace

// Expat reports the end of an empty element even when its start stopped the
// parser; that end, like every later event, is ignored.
void basil_end_element(void *user_data, const XML_Char *name) noexcept
{
	basil_parse_context *ud = context_of(user_data);
	if (ud->failure)
		return;
	try {
		end_element(ud, name);
	} catch (const fatal_error &e) {
		keep_failure(ud, e);
	}
}

// White space is skipped at the start of each run of text that Expat
// delimits by itself: after markup, at a line end (the line end itself is
// dropped) and around a character or entity reference, which Expat hands
// over as a piece of its own (its byte count then differs from its length).
// Pieces cut merely where a read ended continue their run, so the text does
// not depend on how the input arrives.
void basil_char_data(void *user_data, const XML_Char *text, int len) noexcept
{
	basil_parse_context *ud = context_of(user_data);
	if (ud->failure || ud->depth == 0 || ud->depth > MAX_TAG_DEPTH ||
	    ud->stack[ud->depth - 1] != BT_message)
		return;
	const bool reference =
		ud->parser && XML_GetCurrentByteCount(ud->parser) != len;
	if (reference)
		ud->text_fresh = true;

	char *reply = ud->bp->reply_text;
	const size_t room = sizeof ud->bp->reply_text - 1;
	size_t used = strnlen(reply, sizeof ud->bp->reply_text);
	for (int i = 0; i < len && used < room; i++) {
		const char c = text[i];
		if (c == '\n' || (ud->text_fresh && isspace(static_cast<unsigned char>(c)))) {
			ud->text_fresh = ud->text_fresh || c == '\n';
			continue;
		}
		ud->text_fresh = false;
		reply[used++] = c;
		reply[used] = '\0';
	}
	if (reference)
		ud->text_fresh = true;
}

namespace {

void start_fresh_text(void *user_data) noexcept
{
	context_of(user_data)->text_fresh = true;
}

void on_comment(void *user_data, const XML_Char *) noexcept
{
	start_fresh_text(user_data);
}

void on_instruction(void *user_data, const XML_Char *, const XML_Char *) noexcept
{
	start_fresh_text(user_data);
}

} // namespace

void basil_register_callbacks(XML_Parser parser, basil_parse_context *ud) noexcept
{
	ud->parser = parser;
	XML_SetUserData(parser, ud);
	XML_SetElementHandler(parser, basil_start_element, basil_end_element);
	// Set while a Message is the innermost element (follow_text); there is
	// none before the root element.
	XML_SetCharacterDataHandler(parser, nullptr);
	ud->text_on = false;
	// Only to know where Expat's own runs of text begin (see above).
	XML_SetCommentHandler(parser, on_comment);
	XML_SetProcessingInstructionHandler(parser, on_instruction);
	XML_SetCdataSectionHandler(parser, start_fresh_text, start_fresh_text);
}

// ---------------------------------------------------------------------------
// Envelope, engine and Reserved handlers

void eh_msg(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"severity"};
	extract_attributes(attrs, v, 1);
	if (ud->error == 0)
		snprintf(ud->bp->reply_text, sizeof ud->bp->reply_text, "%s: ", v[0]);
}

void eh_basil_response(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"protocol"};
	extract_attributes(attrs, v, 1);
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
	extract_attributes(attrs, v, 2);
	if (strcmp(v[1], "SUCCESS") == 0) {
		ud->error = BE_none;
		if (strcmp(v[0], basil_method_attr[bp->method]) != 0)
			fatal("method mismatch in=%s, out=%s",
			      basil_method_attr[bp->method], v[0]);
		return;
	}
	const char *e[] = {"error_source", "error_class"};
	extract_attributes(attrs, e, 2);
	ud->error = error_source(e[0]);
	snprintf(bp->reply_text, sizeof bp->reply_text, "%s ALPS %s error: ", e[1],
	         error_source_names[ud->error]);
	if (strcmp(e[1], "TRANSIENT") == 0)
		ud->error |= BE_transient;
}

void eh_engine(basil_parse_context *ud, const XML_Char **attrs)
{
	char *reply = ud->bp->reply_text;
	const char *v[] = {"name", "version"};
	extract_attributes(attrs, v, 2);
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
	extract_attributes(attrs, v, 1);
	if (text_to_u32(v[0], &ud->bp->mdata.rsvn->rsvn_id) < 0)
		fatal("illegal reservation_id = %s", v[0]);
	ud->counter[BT_reserved_node_array] = 0;
}

} // namespace basil
