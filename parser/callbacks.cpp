// The Expat callbacks: the checks of every start and end tag against the
// version's tag table, the dispatch to the handlers, and Message text.
#include "parser/parser.h"

#include "common/diag.h"

#include <cctype>
#include <cstring>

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

// The tag index of a starting element, or -1.  Siblings mostly repeat and
// the children of most elements are of one kind, so the element that last
// started inside an element of the same tag is tried first; it is a row of
// this version's table (or Message, the initial guess), so a match is the
// row the lookup would find.
int starting_tag(basil_parse_context *ud, const XML_Char *name) noexcept
{
	const uint32_t version = ud->bp->version;
	const bool inside = ud->depth > 0 && ud->depth <= MAX_TAG_DEPTH;
	uint8_t &last = ud->last_child[inside ? ud->stack[ud->depth - 1] : BT_MAX];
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

} // namespace basil
